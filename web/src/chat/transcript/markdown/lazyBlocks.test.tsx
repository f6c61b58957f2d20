// In a page that can tell what is in view, a long text draws its last two screens at once and
// the blocks above them as they come near the view.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { replyTokens } from "../../../../../bench/transcript/reply.mjs";
import { installFakeIntersectionObserver } from "../../../test/fakeIntersectionObserver";
import { installFakeFrames } from "../../../test/fakeFrames";

const viewport = installFakeIntersectionObserver();
const frames = installFakeFrames();
const frame = () => act(() => frames.run());
/** Frames until the blocks that wait for a frame's budget are drawn. */
const drawWaiting = (root: HTMLElement) => {
  for (let n = 0; n < 40 && root.querySelector(".md-waiting"); n++) frame();
};

// How long blocks take to render varies from run to run: it reads as no time here (the frame's
// text budget alone bounds what a frame draws).
beforeEach(async () => {
  const { drawClock } = await import("./render");
  vi.spyOn(drawClock, "now").mockReturnValue(0);
});
afterEach(() => vi.restoreAllMocks());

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
    // Streamed in pieces, as a reply comes, a frame apart.
    const shown = render(view(""));
    for (let at = 4000; at < reply.length; at += 4000) {
      shown.rerender(view(reply.slice(0, at)));
      frame();
    }
    shown.rerender(view(reply));
    drawWaiting(shown.container);
    const total = splitBlocks(reply).length;
    const drawn = () => shown.container.querySelectorAll(".md-block").length;
    // jsdom lays nothing out: every space is outside the view until it is reported in view.
    expect(drawn()).toBeLessThan(total / 4);
    expect(drawn()).toBeGreaterThan(0);
    expect(shown.container.querySelectorAll(".md-lazy").length).toBeGreaterThan(0);
    // Scrolled through: each space reported in view is drawn.
    viewport.scrollThrough(shown.container);
    expect(drawn()).toBe(total);
    // The same as the whole reply drawn at once and scrolled through.
    const whole = render(view(reply));
    drawWaiting(whole.container);
    viewport.scrollThrough(whole.container);
    expect(shown.container.innerHTML.replaceAll(' style=""', "")).toBe(whole.container.innerHTML.replaceAll(' style=""', ""));
  });
});
