import { afterEach, describe, expect, it } from "vitest";
import { dropFirstScreenOnStartFailure, takeOverFirstScreen } from "./firstScreen";

const screenMarkup = '<div id="first-screen"><div data-locale="en"><textarea></textarea></div><div data-locale="zh-CN"><textarea></textarea></div></div>';

afterEach(() => {
  document.getElementById("first-screen")?.remove();
});

describe("the start page's first screen", () => {
  it("an error nothing caught before the takeover removes it; once taken over, errors change nothing", () => {
    document.body.insertAdjacentHTML("afterbegin", screenMarkup);
    dropFirstScreenOnStartFailure(window, document);
    window.dispatchEvent(new ErrorEvent("error", { message: "start failed" }));
    expect(document.getElementById("first-screen")).toBeNull();
    // A later page's screen is left alone: the listener went with the first error.
    document.body.insertAdjacentHTML("afterbegin", screenMarkup);
    window.dispatchEvent(new ErrorEvent("error", { message: "later" }));
    expect(document.getElementById("first-screen")).not.toBeNull();
  });

  it("the box the user used is the one read: the focused copy, else the one holding text", () => {
    document.body.insertAdjacentHTML("afterbegin", screenMarkup);
    const zh = document.querySelector<HTMLTextAreaElement>('#first-screen [data-locale="zh-CN"] textarea')!;
    zh.value = "typed into the Chinese copy";
    expect(takeOverFirstScreen()?.text).toBe("typed into the Chinese copy");
    document.body.insertAdjacentHTML("afterbegin", screenMarkup);
    const [en2, zh2] = Array.from(document.querySelectorAll<HTMLTextAreaElement>("#first-screen textarea"));
    zh2!.value = "typed before";
    en2!.focus();
    expect(takeOverFirstScreen()).toMatchObject({ text: "", focused: true });
    expect(takeOverFirstScreen()).toBeNull();
  });
});
