import { afterEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { PANEL_LAYOUT_KEY, readPanelLayout } from "./panelLayout";
import { ResizeHandle } from "./ResizeHandle";

afterEach(() => localStorage.clear());

// jsdom has no pointer events: a mouse event with a pointer id stands in for them.
if (typeof window.PointerEvent === "undefined") {
  class FakePointerEvent extends MouseEvent {
    readonly pointerId: number;
    constructor(type: string, init: MouseEventInit & { pointerId?: number } = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 1;
    }
  }
  (window as unknown as { PointerEvent: unknown }).PointerEvent = FakePointerEvent;
}

describe("stored panel layout", () => {
  it.each([
    ["nothing stored", null, { sidebarWidth: 288, composerInputHeight: null }],
    ["unreadable JSON", "{oops", { sidebarWidth: 288, composerInputHeight: null }],
    ["values kept within their limits and rounded", '{"sidebarWidth": 999, "composerInputHeight": 12.6}', { sidebarWidth: 480, composerInputHeight: 52 }],
    ["a width that is no number", '{"sidebarWidth": "wide", "composerInputHeight": 300.4}', { sidebarWidth: 288, composerInputHeight: 300 }],
    ["a height that is no number reads as 176", '{"sidebarWidth": 250, "composerInputHeight": "tall"}', { sidebarWidth: 250, composerInputHeight: 176 }],
    ["automatic height", '{"sidebarWidth": 210, "composerInputHeight": null}', { sidebarWidth: 210, composerInputHeight: null }],
    ["the older maximum-height key", '{"sidebarWidth": 300, "composerInputMaxHeight": 140}', { sidebarWidth: 300, composerInputHeight: 140 }],
  ])("%s", (_n, raw, expected) => {
    if (raw !== null) localStorage.setItem(PANEL_LAYOUT_KEY, raw);
    expect(readPanelLayout()).toEqual(expected);
  });
});

function Harness({ onCommit }: { onCommit(v: number): void }) {
  const [value, setValue] = useState(100);
  return (
    <ResizeHandle
      label="Resize prompt area"
      orientation="horizontal"
      value={value}
      min={52}
      max={480}
      direction={-1}
      onChange={setValue}
      onCommit={(v) => {
        setValue(v);
        onCommit(v);
      }}
      onReset={() => setValue(52)}
    />
  );
}

describe("resize handle", () => {
  it("keys step by 8 (24 with Shift), Home and End go to the limits; a drag upwards makes the prompt taller", () => {
    const committed: number[] = [];
    render(<Harness onCommit={(v) => committed.push(v)} />);
    const handle = screen.getByRole("separator", { name: "Resize prompt area" });
    fireEvent.keyDown(handle, { key: "ArrowUp" });
    fireEvent.keyDown(handle, { key: "ArrowUp", shiftKey: true });
    fireEvent.keyDown(handle, { key: "ArrowDown" });
    fireEvent.keyDown(handle, { key: "End" });
    fireEvent.keyDown(handle, { key: "Home" });
    expect(committed).toEqual([108, 132, 124, 480, 52]);
    fireEvent.pointerDown(handle, { button: 0, clientY: 500 });
    fireEvent.pointerMove(handle, { clientY: 400.4 });
    expect(handle.getAttribute("aria-valuenow")).toBe("152");
    expect(document.body.classList.contains("resizing-row")).toBe(true);
    fireEvent.pointerMove(handle, { clientY: -1000 });
    fireEvent.pointerUp(handle);
    expect(committed.at(-1)).toBe(480);
    expect(document.body.classList.contains("resizing-row")).toBe(false);
    fireEvent.doubleClick(handle);
    expect(handle.getAttribute("aria-valuenow")).toBe("52");
  });
});
