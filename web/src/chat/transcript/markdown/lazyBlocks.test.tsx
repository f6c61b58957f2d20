// In a page that can tell what is in view, a long text draws its last two screens at once and
// the blocks above them as they come near the view.
import { afterAll, describe, expect, test, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { replyTokens } from "../../../../../bench/transcript/reply.mjs";

const observed: Array<{ el: Element; cb: IntersectionObserverCallback }> = [];
class FakeObserver {
  constructor(private readonly cb: IntersectionObserverCallback) {}
  observe(el: Element) {
    observed.push({ el, cb: this.cb });
  }
  disconnect() {}
}
vi.stubGlobal("IntersectionObserver", FakeObserver);
afterAll(() => vi.unstubAllGlobals());

describe("blocks drawn near the view", () => {
  test("a long reply draws its end; the blocks above it are drawn when they come into view, as a whole render draws them", async () => {
    const { MessageBody } = await import("../MessageBody");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    const { splitBlocks } = await import("./prepare");
    let reply = "";
    for (let n = 0; reply.length < 60_000; n++) reply += replyTokens(200).join("").replaceAll("## Section", `## Part ${n} section`);
    const view = (content: string) => (
      <LocaleProvider>
        <MessageBody message={{ role: "assistant", content }} />
      </LocaleProvider>
    );
    // Streamed in pieces, as a reply comes.
    const shown = render(view(""));
    for (let at = 4000; at < reply.length; at += 4000) shown.rerender(view(reply.slice(0, at)));
    shown.rerender(view(reply));
    const total = splitBlocks(reply).length;
    const drawn = () => shown.container.querySelectorAll(".md-block").length;
    // jsdom lays nothing out: every space is outside the view until it is reported in view.
    expect(drawn()).toBeLessThan(total / 4);
    expect(drawn()).toBeGreaterThan(0);
    expect(shown.container.querySelectorAll(".md-lazy").length).toBeGreaterThan(0);
    // Scrolled through: each space reported in view is drawn.
    const drawAll = (root: HTMLElement) => {
      while (root.querySelector(".md-lazy")) {
        const spaces = new Set(root.querySelectorAll(".md-lazy"));
        act(() => {
          for (const o of observed.filter((x) => spaces.has(x.el)))
            o.cb([{ isIntersecting: true, target: o.el } as unknown as IntersectionObserverEntry], {} as IntersectionObserver);
        });
      }
    };
    drawAll(shown.container);
    expect(drawn()).toBe(total);
    // The same as the whole reply drawn at once and scrolled through.
    const whole = render(view(reply));
    drawAll(whole.container);
    expect(shown.container.innerHTML.replaceAll(' style=""', "")).toBe(whole.container.innerHTML.replaceAll(' style=""', ""));
  });
});
