import { afterEach, describe, expect, test, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Menu, placeMenu, type Box } from "./Menu";

afterEach(cleanup);

const view = { width: 1000, height: 700 };
const size = { width: 200, height: 150 };
const at = (left: number, top: number, w = 28, h = 28): Box => ({ left, top, right: left + w, bottom: top + h });

describe("menu placement", () => {
  test.each<[string, Box, { side: string; align: string; top: number; left: number }]>([
    ["room below and to the right: below, left edges lined up", at(100, 100), { side: "below", align: "start", top: 132, left: 100 }],
    ["near the bottom: flips up", at(100, 620), { side: "above", align: "start", top: 620 - 4 - 150, left: 100 }],
    ["near the right edge: flips to end at the button's right edge", at(900, 100), { side: "below", align: "end", top: 132, left: 928 - 200 }],
    ["bottom-right corner: up and left", at(960, 660), { side: "above", align: "end", top: 660 - 4 - 150, left: 988 - 200 }],
  ])("%s", (_name, anchor, want) => {
    expect(placeMenu(anchor, size, view)).toMatchObject(want);
  });

  test("a menu wider than the room on both sides stays inside the window", () => {
    const p = placeMenu(at(10, 100, 20), { width: 990, height: 100 }, view);
    expect(p.left).toBe(8);
    const q = placeMenu(at(980, 100, 20), { width: 300, height: 100 }, view);
    expect(q.left + 300).toBeLessThanOrEqual(view.width - 8);
  });

  test("a menu taller than the room takes the larger side and scrolls within it", () => {
    const p = placeMenu(at(100, 500), { width: 200, height: 900 }, view);
    expect(p.side).toBe("above");
    expect(p.top).toBeGreaterThanOrEqual(8);
    expect(p.maxHeight).toBe(500 - 4 - 8);
  });
});

function setup(onPick = vi.fn(), anchorRect?: Box) {
  const items = [
    { label: "Copy Markdown", onSelect: () => onPick("copy") },
    { label: "Disabled", onSelect: () => onPick("never"), disabled: true },
    { label: "Remove response", onSelect: () => onPick("response"), destructive: true },
    { label: "Remove round", onSelect: () => onPick("round"), destructive: true },
  ];
  if (anchorRect) {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      if (this.getAttribute("role") === "menu") return { x: 0, y: 0, top: 0, left: 0, right: 200, bottom: 150, width: 200, height: 150, toJSON: () => ({}) };
      return { x: anchorRect.left, y: anchorRect.top, ...anchorRect, width: anchorRect.right - anchorRect.left, height: anchorRect.bottom - anchorRect.top, toJSON: () => ({}) };
    });
  }
  render(<Menu label="More actions" items={items} />);
  return { trigger: screen.getByRole("button", { name: "More actions" }), onPick };
}

describe("menu keyboard", () => {
  afterEach(() => vi.restoreAllMocks());

  test("opens on the first item, arrows wrap and skip disabled items, Home/End jump, Enter chooses and returns focus", () => {
    const { trigger, onPick } = setup();
    expect(trigger.getAttribute("aria-haspopup")).toBe("menu");
    fireEvent.click(trigger);
    const menu = screen.getByRole("menu", { name: "More actions" });
    expect(trigger.getAttribute("aria-expanded")).toBe("true");
    const focused = () => document.activeElement?.textContent;
    expect(focused()).toBe("Copy Markdown");
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(focused()).toBe("Remove response");
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(focused()).toBe("Copy Markdown");
    fireEvent.keyDown(menu, { key: "ArrowUp" });
    expect(focused()).toBe("Remove round");
    fireEvent.keyDown(menu, { key: "Home" });
    expect(focused()).toBe("Copy Markdown");
    fireEvent.keyDown(menu, { key: "End" });
    expect(focused()).toBe("Remove round");
    fireEvent.click(document.activeElement!);
    expect(onPick).toHaveBeenCalledWith("round");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  test("ArrowUp on the button opens on the last item; Escape closes and gives the focus back", () => {
    const { trigger, onPick } = setup();
    trigger.focus();
    fireEvent.keyDown(trigger, { key: "ArrowUp" });
    expect(document.activeElement?.textContent).toBe("Remove round");
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(onPick).not.toHaveBeenCalled();
  });

  test("a click outside closes without choosing", () => {
    const { trigger, onPick } = setup();
    fireEvent.click(trigger);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(onPick).not.toHaveBeenCalled();
  });

  test("opened at the bottom-right corner of the window, the menu opens up and to the left inside it", () => {
    Object.assign(window, { innerWidth: 1000, innerHeight: 700 });
    const { trigger } = setup(vi.fn(), at(960, 660));
    fireEvent.click(trigger);
    const menu = screen.getByRole("menu");
    expect(menu.dataset.side).toBe("above");
    expect(menu.dataset.align).toBe("end");
    expect(parseFloat(menu.style.left) + 200).toBeLessThanOrEqual(1000 - 8);
    expect(parseFloat(menu.style.top) + 150).toBeLessThanOrEqual(660);
  });
});
