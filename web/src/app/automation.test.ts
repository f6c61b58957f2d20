import { describe, expect, it } from "vitest";
import { AUTOMATION_KEY, exposeForAutomation } from "./automation";
import { trustAutomation } from "../trust/automation";
import { confidentialAutomation } from "../confidential/automation";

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

  it("the trust and confidential areas offer their modules' functions, loaded on the first call", async () => {
    const win = fakeWindow(true);
    exposeForAutomation(win);
    const exposed = (win as unknown as Record<string, Record<string, Record<string, (...a: unknown[]) => Promise<unknown>>>>)[AUTOMATION_KEY]!;
    expect(Object.keys(exposed.trust!).sort()).toEqual(Object.keys(trustAutomation).sort());
    expect(Object.keys(exposed.confidential!).sort()).toEqual(Object.keys(confidentialAutomation).sort());
    localStorage.clear();
    expect(await exposed.trust!.readStored!("engine-a")).toEqual(await trustAutomation.readStored("engine-a"));
  });
});
