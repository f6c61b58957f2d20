import { expect, test } from "vitest";
import { placePopover } from "./CitationButton";

const rect = (left: number, top: number, width = 20, height = 16) => ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) }) as DOMRect;

test.each([
  ["centred above the button", rect(500, 400), 100, { width: 1000, height: 800 }, { left: 350, top: 296, width: 320 }],
  ["kept 8 px from the left edge", rect(2, 400), 100, { width: 1000, height: 800 }, { left: 8, top: 296, width: 320 }],
  ["kept 8 px from the right edge", rect(990, 400), 100, { width: 1000, height: 800 }, { left: 672, top: 296, width: 320 }],
  ["kept 8 px from the top", rect(500, 20), 100, { width: 1000, height: 800 }, { left: 350, top: 8, width: 320 }],
  ["narrow window: the window width less 2 rem", rect(100, 400), 50, { width: 300, height: 800 }, { left: 8, top: 346, width: 268 }],
])("%s", (_name, button, height, viewport, want) => {
  expect(placePopover(button, height, viewport, 16)).toEqual(want);
});
