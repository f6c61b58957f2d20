import { describe, expect, it } from "vitest";
import { AUTOMATION_KEY, exposeForAutomation } from "./automation";

function fakeWindow(webdriver: boolean | undefined): Window {
  return { navigator: { webdriver } } as unknown as Window;
}

describe("functions offered to the end-to-end checks", () => {
  it.each([
    [true, true],
    [false, false],
    [undefined, false],
  ])("navigator.webdriver %s: exposed %s", (webdriver, exposed) => {
    const win = fakeWindow(webdriver);
    exposeForAutomation(win);
    expect(Object.prototype.hasOwnProperty.call(win, AUTOMATION_KEY)).toBe(exposed);
  });

  it("cannot be replaced by page code once exposed", () => {
    const win = fakeWindow(true);
    exposeForAutomation(win);
    const first = (win as unknown as Record<string, unknown>)[AUTOMATION_KEY];
    expect(() => {
      "use strict";
      (win as unknown as Record<string, unknown>)[AUTOMATION_KEY] = {};
    }).toThrow(TypeError);
    exposeForAutomation(win);
    expect((win as unknown as Record<string, unknown>)[AUTOMATION_KEY]).toBe(first);
    expect(Object.isFrozen(first)).toBe(true);
  });
});
