// A drag handle that changes one panel size: pointer drags (rounded and clamped, stored when the
// drag ends), double-click resets, arrow keys step by 8 px (24 px with Shift), Home and End go to
// the limits.
import { useRef, type KeyboardEvent, type PointerEvent } from "react";

export interface ResizeHandleProps {
  label: string;
  orientation: "vertical" | "horizontal";
  value: number;
  min: number;
  max: number;
  /** +1 when moving the pointer right or down makes the value larger, -1 when it makes it smaller. */
  direction: 1 | -1;
  /** A new value while dragging (not yet stored). */
  onChange(value: number): void;
  /** A value to keep (end of a drag, or a key). */
  onCommit(value: number): void;
  onReset(): void;
}

export const KEY_STEP = 8;
export const KEY_STEP_LARGE = 24;

export function ResizeHandle(p: ResizeHandleProps) {
  const drag = useRef<{ start: number; from: number; last: number } | null>(null);
  const clamp = (n: number) => Math.min(p.max, Math.max(p.min, Math.round(n)));
  const axis = (e: PointerEvent) => (p.orientation === "vertical" ? e.clientX : e.clientY);

  const end = () => {
    const d = drag.current;
    drag.current = null;
    document.body.classList.remove(p.orientation === "vertical" ? "resizing-col" : "resizing-row");
    if (d) p.onCommit(d.last);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const step = e.shiftKey ? KEY_STEP_LARGE : KEY_STEP;
    const grow = p.orientation === "vertical" ? ["ArrowRight", "ArrowUp"] : p.direction === -1 ? ["ArrowUp"] : ["ArrowDown"];
    const shrink = p.orientation === "vertical" ? ["ArrowLeft", "ArrowDown"] : p.direction === -1 ? ["ArrowDown"] : ["ArrowUp"];
    let next: number | null = null;
    if (grow.includes(e.key)) next = clamp(p.value + step);
    else if (shrink.includes(e.key)) next = clamp(p.value - step);
    else if (e.key === "Home") next = p.min;
    else if (e.key === "End") next = p.max;
    if (next === null) return;
    e.preventDefault();
    p.onCommit(next);
  };

  return (
    <div
      role="separator"
      tabIndex={0}
      aria-label={p.label}
      title={p.label}
      aria-orientation={p.orientation}
      aria-valuemin={p.min}
      aria-valuemax={p.max}
      aria-valuenow={p.value}
      className={`resize-handle resize-handle-${p.orientation}`}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
        drag.current = { start: axis(e), from: p.value, last: p.value };
        document.body.classList.add(p.orientation === "vertical" ? "resizing-col" : "resizing-row");
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d) return;
        d.last = clamp(d.from + p.direction * (axis(e) - d.start));
        p.onChange(d.last);
      }}
      onPointerUp={end}
      onPointerCancel={end}
      onDoubleClick={p.onReset}
      onKeyDown={onKeyDown}
    />
  );
}
