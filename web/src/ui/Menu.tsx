// A menu button: an icon button that opens a list of actions, placed where it fits inside the
// window (below and start-aligned by default, flipping up and to the other side at the edges),
// and used with the keyboard as menus are: arrows move, Home/End jump, Escape closes and
// returns to the button, Enter or Space chooses.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { IconButton, type ButtonSize, type ButtonVariant } from "./Button";
import { Icon, type IconName } from "./Icon";

export interface MenuItem {
  label: string;
  onSelect: () => void;
  destructive?: boolean;
  disabled?: boolean;
  icon?: IconName;
}

export interface Box {
  top: number;
  left: number;
  right: number;
  bottom: number;
}

export interface Placement {
  top: number;
  left: number;
  /** Above or below the button. */
  side: "above" | "below";
  /** Left edges lined up ("start") or right edges ("end"). */
  align: "start" | "end";
  /** The room on the chosen side; a taller menu scrolls. */
  maxHeight: number;
}

/** Keeps this far from the window's edges. */
export const MENU_MARGIN = 8;
const GAP = 4;

/** Where a menu of the given size opens next to its button inside a window of the given size. */
export function placeMenu(anchor: Box, size: { width: number; height: number }, view: { width: number; height: number }): Placement {
  const below = view.height - MENU_MARGIN - (anchor.bottom + GAP);
  const above = anchor.top - GAP - MENU_MARGIN;
  const side: Placement["side"] = size.height <= below || below >= above ? "below" : "above";
  const room = Math.max(0, side === "below" ? below : above);
  const height = Math.min(size.height, room);
  const top = side === "below" ? anchor.bottom + GAP : anchor.top - GAP - height;

  let align: Placement["align"] = "start";
  let left = anchor.left;
  if (left + size.width > view.width - MENU_MARGIN) {
    align = "end";
    left = anchor.right - size.width;
  }
  left = Math.max(MENU_MARGIN, Math.min(left, view.width - MENU_MARGIN - size.width));
  return { top: Math.max(MENU_MARGIN, top), left, side, align, maxHeight: room };
}

/**
 * The keys of an open menu list: arrows move (wrapping), Home/End jump, Escape and Tab close it
 * (`close` returns the focus where it belongs).
 */
export function menuListKeyDown(e: ReactKeyboardEvent<HTMLElement>, list: HTMLElement | null, close: () => void): void {
  const all = Array.from(list?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not(:disabled)') ?? []);
  const at = all.indexOf(document.activeElement as HTMLButtonElement);
  const go = (i: number) => all[(i + all.length) % all.length]?.focus();
  switch (e.key) {
    case "ArrowDown":
      e.preventDefault();
      go(at + 1);
      break;
    case "ArrowUp":
      e.preventDefault();
      go(at < 0 ? all.length - 1 : at - 1);
      break;
    case "Home":
      e.preventDefault();
      go(0);
      break;
    case "End":
      e.preventDefault();
      go(all.length - 1);
      break;
    case "Escape":
      e.preventDefault();
      e.stopPropagation();
      close();
      break;
    case "Tab":
      e.preventDefault();
      close();
      break;
  }
}

export interface MenuProps {
  /** The button's accessible name and tooltip, also the menu's name. */
  label: string;
  items: MenuItem[];
  disabled?: boolean;
  icon?: IconName;
  variant?: ButtonVariant;
  size?: ButtonSize;
  triggerClassName?: string;
  onOpenChange?: (open: boolean) => void;
}

export function Menu({ label, items, disabled = false, icon = "more", variant = "ghost", size = "sm", triggerClassName, onOpenChange }: MenuProps) {
  const [open, setOpenState] = useState(false);
  const [place, setPlace] = useState<Placement | null>(null);
  const trigger = useRef<HTMLButtonElement | null>(null);
  const list = useRef<HTMLDivElement | null>(null);
  const firstFocus = useRef<"first" | "last">("first");
  const menuId = useId();

  const setOpen = useCallback(
    (value: boolean) => {
      setOpenState(value);
      onOpenChange?.(value);
    },
    [onOpenChange],
  );

  const itemsIn = () => Array.from(list.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not(:disabled)') ?? []);

  const close = useCallback(
    (refocus: boolean) => {
      setOpen(false);
      setPlace(null);
      if (refocus) trigger.current?.focus();
    },
    [setOpen],
  );

  const reposition = useCallback(() => {
    const button = trigger.current;
    const menu = list.current;
    if (!button || !menu) return;
    const r = button.getBoundingClientRect();
    const m = menu.getBoundingClientRect();
    setPlace(
      placeMenu(
        { top: r.top, left: r.left, right: r.right, bottom: r.bottom },
        { width: m.width, height: menu.scrollHeight || m.height },
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
  }, []);

  // Measured and placed before the first paint; until then it is transparent, not hidden, so
  // that its first item can take the focus.
  useLayoutEffect(() => {
    if (!open) return;
    reposition();
    const all = itemsIn();
    (firstFocus.current === "first" ? all[0] : all[all.length - 1])?.focus({ preventScroll: true });
  }, [open, reposition]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (list.current?.contains(target) || trigger.current?.contains(target)) return;
      close(false);
    };
    document.addEventListener("mousedown", onDown);
    window.addEventListener("resize", reposition);
    window.addEventListener("scroll", reposition, true);
    return () => {
      document.removeEventListener("mousedown", onDown);
      window.removeEventListener("resize", reposition);
      window.removeEventListener("scroll", reposition, true);
    };
  }, [open, close, reposition]);

  useEffect(() => {
    if (disabled && open) close(false);
  }, [disabled, open, close]);

  const openWith = (focus: "first" | "last") => {
    firstFocus.current = focus;
    setOpen(true);
  };

  const onTriggerKey = (e: ReactKeyboardEvent<HTMLButtonElement>) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      openWith(e.key === "ArrowDown" ? "first" : "last");
    }
  };

  const onListKey = (e: ReactKeyboardEvent<HTMLDivElement>) => menuListKeyDown(e, list.current, () => close(true));

  return (
    <>
      <IconButton
        ref={trigger}
        label={label}
        icon={icon}
        variant={variant}
        size={size}
        className={triggerClassName}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        disabled={disabled}
        onClick={() => (open ? close(false) : openWith("first"))}
        onKeyDown={onTriggerKey}
      />
      {open &&
        createPortal(
          <div
            ref={list}
            id={menuId}
            role="menu"
            aria-label={label}
            className="ui-menu"
            data-side={place?.side}
            data-align={place?.align}
            style={
              place
                ? { top: place.top, left: place.left, maxHeight: place.maxHeight }
                : { top: 0, left: 0, opacity: 0 }
            }
            onKeyDown={onListKey}
          >
            {items.map((item) => (
              <button
                key={item.label}
                type="button"
                role="menuitem"
                tabIndex={-1}
                disabled={item.disabled}
                className={`ui-menu-item${item.destructive ? " ui-menu-item-danger" : ""}`}
                onClick={() => {
                  close(true);
                  item.onSelect();
                }}
              >
                {item.icon && <Icon name={item.icon} />}
                <span>{item.label}</span>
              </button>
            ))}
          </div>,
          document.body,
        )}
    </>
  );
}
