// A long text that comes at once (a burst between two frames, a long reply shown whole) is drawn a
// frame's budget at a time, and ends drawn as the whole text is.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { replyTokens } from "../../../../../bench/transcript/reply.mjs";
import { installFakeIntersectionObserver } from "../../../test/fakeIntersectionObserver";
import { installFakeFrames } from "../../../test/fakeFrames";

const viewport = installFakeIntersectionObserver();
const frames = installFakeFrames();

/** One animation frame, after what was loading meanwhile has come. */
const frame = () =>
  act(async () => {
    await new Promise((r) => setTimeout(r, 5));
    frames.run();
  });

const drawAll = (root: HTMLElement) => viewport.scrollThrough(root);

// How long blocks take to render varies from run to run: it reads as no time unless a test says
// otherwise (the frame's text budget alone then bounds what it draws).
beforeEach(async () => {
  const { drawClock } = await import("./render");
  vi.spyOn(drawClock, "now").mockReturnValue(0);
});
afterEach(() => vi.restoreAllMocks());

describe("text drawn in steps", () => {
  test.each([
    ["ends at the last line break within the budget", "aaaa\nbbbb\ncccc", 0, 12, 10],
    ["starts from what was drawn", "aaaa\nbbbb\ncccc", 5, 6, 10],
    ["cuts at the budget in a line longer than it", "aaaaaaaaaa", 2, 4, 6],
    ["keeps a surrogate pair whole", "ab\u{1F600}cd", 0, 3, 2],
    ["takes the rest when it fits", "aaaa\nbb", 3, 100, 7],
  ])("the step %s", async (_name, text, from, budget, end) => {
    const { stepEnd } = await import("./render");
    expect(stepEnd(text, from, budget)).toBe(end);
  });

  test("a long reply shown at once is split over several frames, its first step and then its end drawn, and ends as drawn whole", async () => {
    const { MarkdownText, FRAME_TEXT_BUDGET } = await import("./render");
    const { loadMarkdownPipeline } = await import("./loadPipeline");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    await loadMarkdownPipeline();
    let reply = "";
    for (let n = 0; reply.length < 3.5 * FRAME_TEXT_BUDGET; n++) reply += replyTokens(200).join("").replaceAll("## Section", `## Part ${n} section`);
    reply += "\n\nThe last words.";
    const view = (text: string) => (
      <LocaleProvider>
        <MarkdownText text={text} />
      </LocaleProvider>
    );
    const shown = render(view("Hello."));
    shown.rerender(view(reply));
    // The first frame draws the first budget's text: its end, not the reply's.
    const drawnText = () => shown.container.textContent ?? "";
    const lastPart = () => Math.max(...[...drawnText().matchAll(/Part (\d+) section/g)].map((m) => Number(m[1])));
    const parts = [lastPart()];
    expect(drawnText()).not.toContain("The last words.");
    let frames = 0;
    while (!drawnText().includes("The last words.") && frames < 50) {
      await frame();
      frames++;
      parts.push(lastPart());
    }
    expect(frames).toBeGreaterThanOrEqual(3);
    expect(frames).toBeLessThan(50);
    // The frames between split the text further and leave what was drawn; the last draws the end.
    for (let i = 1; i < parts.length - 1; i++) expect(parts[i]).toBe(parts[0]);
    expect(parts.at(-1)).toBeGreaterThan(parts[0]!);
    drawAll(shown.container);
    // Drawn in one go (no steps: a text of one budget at a time is drawn whole each frame).
    const { stepEnd } = await import("./render");
    const cuts: number[] = [];
    for (let at = 0; at < reply.length; at = stepEnd(reply, at)) cuts.push(stepEnd(reply, at));
    const whole = render(view(""));
    for (const end of cuts) {
      whole.rerender(view(reply.slice(0, end)));
      await frame();
    }
    for (let n = 0; n < 40 && whole.container.querySelector(".md-waiting"); n++) await frame();
    drawAll(whole.container);
    expect(shown.container.innerHTML.replaceAll(' style=""', "")).toBe(whole.container.innerHTML.replaceAll(' style=""', ""));
  }, 180_000); // Renders a reply of 3.5 budgets whole at each of its cuts: 12 s idle, 50 s on a busy machine.

  // Renders as [time, animation frame]: a page's frames are told by their number however long
  // their renders take; a page without animation frames tells them by the time (a frame is under 12 ms).
  test.each([
    [
      "by the animation frame",
      [
        [1100, 1],
        [1150, 1],
        [1151, 2],
        [1152, 3],
      ],
    ],
    [
      "by the time without animation frames",
      [
        [1100, undefined],
        [1105, undefined],
        [1120, undefined],
        [1140, undefined],
      ],
    ],
  ] as const)("renders in one frame share its text budget (%s): a second render in the frame adds at most the rest, the next frame draws on", async (_name, renders) => {
    const { MarkdownText, FRAME_TEXT_BUDGET, frameClock } = await import("./render");
    const { loadMarkdownPipeline } = await import("./loadPipeline");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    await loadMarkdownPipeline();
    let now = 1000;
    let frameNumber: number | undefined = 0;
    vi.spyOn(frameClock, "now").mockImplementation(() => now);
    vi.spyOn(frameClock, "frame").mockImplementation(() => frameNumber);
    const line = (n: number) => `Line ${n} ${"x".repeat(90)}\n\n`;
    const text = (lines: number) => Array.from({ length: lines }, (_, i) => line(i)).join("");
    // Two and a half budgets: three steps.
    const lines = Math.floor((2.5 * FRAME_TEXT_BUDGET) / line(1000).length);
    const view = (t: string) => (
      <LocaleProvider>
        <MarkdownText text={t} />
      </LocaleProvider>
    );
    // The text's last drawn line (what was drawn stays until a step reaches the text's end).
    const shown = render(view(text(10)));
    const last = () => Math.max(...[...(shown.container.textContent ?? "").matchAll(/Line (\d+) /g)].map((m) => Number(m[1])));
    expect(last()).toBe(9);
    // The first step, a second render in its frame, then one render in each of the next two
    // frames: the last reaches the text's end.
    renders.forEach(([at, inFrame], i) => {
      now = at;
      frameNumber = inFrame;
      shown.rerender(view(text(lines)));
      expect(last(), `at ${at}`).toBe(i < renders.length - 1 ? 9 : lines - 1);
    });
  });

  test("a text that does not follow the one drawn starts over: its first frame draws its first budget", async () => {
    const { MarkdownText, FRAME_TEXT_BUDGET } = await import("./render");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    const view = (text: string) => (
      <LocaleProvider>
        <MarkdownText text={text} />
      </LocaleProvider>
    );
    const line = (c: string) => `${c.repeat(99)}\n`;
    const first = line("a").repeat((1.5 * FRAME_TEXT_BUDGET) / 100);
    const shown = render(view(first));
    while ((shown.container.textContent ?? "").length < first.length - 1) await frame();
    const other = line("b").repeat((3 * FRAME_TEXT_BUDGET) / 100);
    shown.rerender(view(other));
    const drawn = (shown.container.textContent ?? "").length;
    expect(drawn).toBeGreaterThan(0.9 * FRAME_TEXT_BUDGET);
    expect(drawn).toBeLessThanOrEqual(FRAME_TEXT_BUDGET);
  });
});

describe("blocks far above the end", () => {
  test("wait as a few spaces, one per run of groups, and are drawn in order as they come into view", async () => {
    const { MarkdownText, RUN_GROUPS } = await import("./render");
    const { GROUP_SIZE } = await import("./incremental");
    const { loadMarkdownPipeline } = await import("./loadPipeline");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    await loadMarkdownPipeline();
    const count = 5 * RUN_GROUPS * GROUP_SIZE + 37;
    const text = Array.from({ length: count }, (_, i) => `Block ${i}.`).join("\n\n");
    const shown = render(
      <LocaleProvider>
        <MarkdownText text={text} />
      </LocaleProvider>,
    );
    // Four full runs, then the groups of the last run, each a space of its own.
    expect(shown.container.querySelectorAll(".md-lazy").length).toBeLessThanOrEqual(4 + RUN_GROUPS);
    expect(shown.container.querySelectorAll(".md-block").length).toBeLessThan(GROUP_SIZE * 4);
    drawAll(shown.container);
    const drawn = [...shown.container.querySelectorAll(".md-block")].map((b) => b.textContent);
    expect(drawn).toEqual(Array.from({ length: count }, (_, i) => `Block ${i}.`));
  }, 60_000);
});

describe("blocks drawn at once", () => {
  test("a render in the frame of one that spent the budget still draws the last block, grown", async () => {
    const { MarkdownText } = await import("./render");
    const { loadMarkdownPipeline } = await import("./loadPipeline");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    await loadMarkdownPipeline();
    const text = Array.from({ length: 24 }, (_, i) => `Paragraph ${i} ` + "words that fill a line of text ".repeat(14)).join("\n\n");
    const view = (t: string) => (
      <LocaleProvider>
        <MarkdownText text={t} />
      </LocaleProvider>
    );
    // Every render reads one time: the second falls in the first one's frame.
    const clock = vi.spyOn(performance, "now").mockReturnValue(1_000);
    try {
      const shown = render(view(text));
      expect(shown.container.querySelectorAll(".md-waiting").length).toBeGreaterThan(0);
      shown.rerender(view(text + " and a new end"));
      const drawn = [...shown.container.querySelectorAll(".md-body > *")].map((el) => (el.classList.contains("md-waiting") ? "space" : (el.textContent ?? "")));
      expect(drawn.at(-1)).toContain("Paragraph 23 words");
      expect(drawn.at(-1)).toContain("and a new end");
    } finally {
      clock.mockRestore();
    }
  });

  test("a frame draws the new blocks at the end within its budget, the ones above it in the next frames, as drawn a piece at a time", async () => {
    const { MarkdownText, FRAME_DRAW_BUDGET } = await import("./render");
    const { loadMarkdownPipeline } = await import("./loadPipeline");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    await loadMarkdownPipeline();
    const block = (i: number) => `Paragraph ${i} ` + "words that fill a line of text ".repeat(14);
    const text = Array.from({ length: 24 }, (_, i) => block(i)).join("\n\n");
    const view = (t: string) => (
      <LocaleProvider>
        <MarkdownText text={t} />
      </LocaleProvider>
    );
    const shown = render(view(text));
    const drawnText = () => [...shown.container.querySelectorAll(".md-block")].map((b) => b.textContent ?? "");
    const waiting = () => shown.container.querySelectorAll(".md-waiting").length;
    // The first frame: the last block and those before it until the budget is spent; spaces above.
    const first = drawnText();
    expect(waiting()).toBeGreaterThan(0);
    expect(first.at(-1)).toContain("Paragraph 23 ");
    expect(first.slice(0, -1).join("").length).toBeLessThan(FRAME_DRAW_BUDGET);
    let frames = 0;
    while (waiting() > 0 && frames < 20) {
      await frame();
      frames++;
    }
    expect(frames).toBeGreaterThan(0);
    expect(waiting()).toBe(0);
    // The same text streamed in small pieces, a frame apart.
    const streamed = render(view(""));
    for (let at = 500; at < text.length; at += 500) {
      streamed.rerender(view(text.slice(0, at)));
      await frame();
    }
    streamed.rerender(view(text));
    for (let n = 0; n < 20 && streamed.container.querySelector(".md-waiting"); n++) await frame();
    expect(streamed.container.querySelectorAll(".md-waiting").length).toBe(0);
    expect(shown.container.innerHTML.replaceAll(' style=""', "")).toBe(streamed.container.innerHTML.replaceAll(' style=""', ""));
  }, 60_000);
});

describe("the end drawn while more text waits to be split", () => {
  test("keeps its waiting blocks as spaces until the split reaches the text's end, which is then drawn, as drawn at once", async () => {
    const { MarkdownText, FRAME_DRAW_BUDGET, FRAME_TEXT_BUDGET, frameClock } = await import("./render");
    const { loadMarkdownPipeline } = await import("./loadPipeline");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    await loadMarkdownPipeline();
    // Every render is a frame of its own.
    let now = 0;
    vi.spyOn(frameClock, "now").mockImplementation(() => (now += 100));
    const block = (i: number) => `Paragraph ${i} ` + "words that fill a line of text ".repeat(14);
    const start = Array.from({ length: 40 }, (_, i) => block(i)).join("\n\n");
    const more = Array.from({ length: Math.ceil((2.5 * FRAME_TEXT_BUDGET) / block(1000).length) }, (_, i) => block(1000 + i)).join("\n\n");
    const whole = `${start}\n\n${more}\n\nThe last words.`;
    const view = (t: string) => (
      <LocaleProvider>
        <MarkdownText text={t} />
      </LocaleProvider>
    );
    const shown = render(view(start));
    const drawn = () => [...shown.container.querySelectorAll(".md-block")].map((b) => b.textContent ?? "");
    const first = drawn();
    expect(first.join("").length).toBeLessThan(FRAME_DRAW_BUDGET + block(39).length);
    expect(shown.container.querySelectorAll(".md-waiting").length).toBeGreaterThan(0);
    // The rest comes in one burst: its steps leave the end drawn before as it was.
    shown.rerender(view(whole));
    let frames = 0;
    while (!drawn().some((t) => t.includes("The last words.")) && frames < 20) {
      expect(drawn(), `frame ${frames}`).toEqual(first);
      await frame();
      frames++;
    }
    expect(frames).toBeGreaterThanOrEqual(2);
    expect(frames).toBeLessThan(20);
    // Once the end is drawn its blocks come over the next frames, as the text drawn at once.
    for (let n = 0; n < 40 && shown.container.querySelector(".md-waiting"); n++) await frame();
    expect(shown.container.querySelector(".md-waiting")).toBeNull();
    drawAll(shown.container);
    const atOnce = render(view(whole));
    for (let n = 0; n < 40 && atOnce.container.querySelector(".md-waiting"); n++) await frame();
    drawAll(atOnce.container);
    expect(shown.container.innerHTML.replaceAll(' style=""', "")).toBe(atOnce.container.innerHTML.replaceAll(' style=""', ""));
  }, 60_000);
});

describe("blocks drawn within a frame's time", () => {
  // A frame whose new blocks took longer than the frame's time holds them back for the frame
  // after it to draw: a block a frame then takes two.
  test.each([
    ["each takes half the time budget: two", 0.5, 2, 5],
    ["each takes twice the time budget: the last alone, each next one held a frame", 2, 1, 22],
  ])("new blocks are drawn from the end back until their rendering has taken the frame's time (%s), the rest in the next frames, as drawn at once", async (_name, share, first, allFrames) => {
    const { MarkdownText, FRAME_DRAW_MS, drawClock } = await import("./render");
    const { loadMarkdownPipeline } = await import("./loadPipeline");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    await loadMarkdownPipeline();
    // Short blocks, far under the frame's text budget together.
    const text = Array.from({ length: 12 }, (_, i) => `Paragraph ${i} with *a few* words.`).join("\n\n");
    const view = (t: string) => (
      <LocaleProvider>
        <MarkdownText text={t} />
      </LocaleProvider>
    );
    // Each reading of the clock is one block's rendering later than the one before.
    let at = 0;
    vi.spyOn(drawClock, "now").mockImplementation(() => (at += share * FRAME_DRAW_MS));
    const shown = render(view(text));
    const drawnText = () => [...shown.container.querySelectorAll(".md-block")].map((b) => b.textContent ?? "");
    expect(drawnText()).toEqual(Array.from({ length: first }, (_, i) => `Paragraph ${12 - first + i} with a few words.`));
    let frames = 0;
    while (shown.container.querySelector(".md-waiting") && frames < 40) {
      const before = drawnText().length;
      await frame();
      frames++;
      expect(drawnText().length - before).toBeLessThanOrEqual(first);
    }
    expect(frames).toBe(allFrames);
    vi.mocked(drawClock.now).mockReturnValue(0);
    const atOnce = render(view(text));
    expect(atOnce.container.querySelector(".md-waiting")).toBeNull();
    expect(shown.container.innerHTML.replaceAll(' style=""', "")).toBe(atOnce.container.innerHTML.replaceAll(' style=""', ""));
  });
});

describe("a frame whose script took longer than the frame's time", () => {
  test("shows what was shown: after a long split the next frame renders the new blocks, after long blocks the next draws them, neither adding the text that came; the end is as drawn whole", async () => {
    const { MarkdownText, FRAME_DRAW_MS, drawClock } = await import("./render");
    const { TextLog } = await import("../../store/liveText");
    const { loadMarkdownPipeline } = await import("./loadPipeline");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    await loadMarkdownPipeline();
    const paragraph = (i: number) => `Paragraph ${i} with *a few* words.`;
    const paragraphs = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => paragraph(from + i)).join("\n\n");
    // A streaming reply, read as its pieces.
    const log = new TextLog();
    const view = (length: number) => (
      <LocaleProvider>
        <MarkdownText text={{ log, length }} />
      </LocaleProvider>
    );
    // Each reading of the clock is twice the frame's time later: a split, or one block, takes that.
    let at = 0;
    vi.spyOn(drawClock, "now").mockImplementation(() => (at += 2 * FRAME_DRAW_MS));
    log.append(paragraphs(0, 3));
    const shown = render(view(log.length));
    const drawnText = () => [...shown.container.querySelectorAll(".md-block")].map((b) => b.textContent);
    // The reply's first drawing: its split only in this frame, however often it renders.
    expect(drawnText()).toEqual([]);
    log.append("\n\n" + paragraphs(3, 6));
    shown.rerender(view(log.length));
    expect(drawnText()).toEqual([]);
    // The next frame renders the last block and holds it; the one after draws it, and not the
    // text that came since.
    await frame();
    expect(drawnText()).toEqual([]);
    await frame();
    expect(drawnText()).toEqual(["Paragraph 2 with a few words."]);
    // Then the new text: split, its end rendered, drawn (the block before it, changed now that
    // it is final, waits for its turn).
    await frame();
    await frame();
    expect(drawnText()).toEqual(["Paragraph 2 with a few words."]);
    await frame();
    expect(drawnText()).toEqual(["Paragraph 5 with a few words."]);
    for (let n = 0; n < 40 && shown.container.querySelector(".md-waiting"); n++) await frame();
    vi.mocked(drawClock.now).mockReturnValue(0);
    const whole = render(
      <LocaleProvider>
        <MarkdownText text={paragraphs(0, 6)} />
      </LocaleProvider>,
    );
    expect(whole.container.querySelector(".md-waiting")).toBeNull();
    expect(shown.container.innerHTML.replaceAll(' style=""', "")).toBe(whole.container.innerHTML.replaceAll(' style=""', ""));
  });
});

describe("a frame's block budget", () => {
  test("is shared by every render before the next animation frame, however long after the first: the next frame renders on and holds its block, the frame after draws it", async () => {
    const { MarkdownText, FRAME_DRAW_MS, drawClock, frameClock } = await import("./render");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    const text = Array.from({ length: 12 }, (_, i) => `Paragraph ${i} with *a few* words.`).join("\n\n");
    const view = (t: string) => (
      <LocaleProvider>
        <MarkdownText text={t} />
      </LocaleProvider>
    );
    // Each block's rendering takes twice the frame's time: one new block a frame.
    let at = 0;
    vi.spyOn(drawClock, "now").mockImplementation(() => (at += 2 * FRAME_DRAW_MS));
    let now = 1000;
    let frameNumber = 1;
    vi.spyOn(frameClock, "now").mockImplementation(() => now);
    vi.spyOn(frameClock, "frame").mockImplementation(() => frameNumber);
    const shown = render(view(text));
    const drawn = () => shown.container.querySelectorAll(".md-block").length;
    // [ms after the first render, animation frame, blocks drawn]
    for (const [later, inFrame, blocks] of [
      [0, 1, 1],
      [100, 1, 1],
      [101, 2, 1],
      [150, 2, 1],
      [151, 3, 2],
      [500, 3, 2],
      [501, 4, 2],
      [502, 5, 3],
    ] as const) {
      now = 1000 + later;
      frameNumber = inFrame;
      shown.rerender(view(text));
      expect(drawn(), `${later} ms later, frame ${inFrame}`).toBe(blocks);
    }
  });
});

describe("a frame's step", () => {
  // As in the page: state set outside React's test scope is drawn when React gets to it.
  const outsideAct = <T,>(fn: () => T): T => {
    const g = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const was = g.IS_REACT_ACT_ENVIRONMENT;
    g.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      return fn();
    } finally {
      g.IS_REACT_ACT_ENVIRONMENT = was;
    }
  };

  test("is drawn in the frame's own callbacks, before the frame paints, not in a task after it", async () => {
    const { MarkdownText, FRAME_DRAW_MS, drawClock } = await import("./render");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    const text = Array.from({ length: 6 }, (_, i) => `Paragraph ${i} with *a few* words.`).join("\n\n");
    // Each block's rendering takes twice the frame's time: one block a frame.
    let at = 0;
    vi.spyOn(drawClock, "now").mockImplementation(() => (at += 2 * FRAME_DRAW_MS));
    const shown = render(
      <LocaleProvider>
        <MarkdownText text={text} />
      </LocaleProvider>,
    );
    const drawn = () => shown.container.querySelectorAll(".md-block").length;
    expect(drawn()).toBe(1);
    // A frame renders the next block and holds it (its rendering took the frame's time); the
    // frame after draws it.
    for (let n = 2; n <= 6; n++) {
      outsideAct(() => frames.run());
      expect(drawn()).toBe(n - 1);
      outsideAct(() => frames.run());
      expect(drawn()).toBe(n);
    }
    expect(shown.container.querySelector(".md-waiting")).toBeNull();
  });
});

describe("spaces looked at before the page is painted", () => {
  test.each([
    ["within a screen of the view", 100, 300, 0, true],
    ["a screen above the view", -900, -800, 0, true],
    ["more than a screen above the view", -1200, -1001, 0, false],
    ["more than a screen below the view", 2001, 2100, 0, false],
    ["in view now, far above the view once it has moved to the end", 100, 300, 5000, false],
    ["far below now, in view once the view has moved to the end", 5000, 5200, 5000, true],
    ["of no height", 100, 100, 0, false],
  ])("a box %s", async (_name, top, bottom, shift, near) => {
    const { nearScreen } = await import("./env");
    expect(nearScreen(top, bottom, 1000, shift)).toBe(near);
  });

  test.each([
    ["near", true],
    ["not near", false],
  ])("are drawn at once when the list showing them says they will be %s the view", async (_name, near) => {
    const { MarkdownText, RUN_GROUPS } = await import("./render");
    const { MarkdownEnvContext } = await import("./env");
    const { GROUP_SIZE } = await import("./incremental");
    const { loadMarkdownPipeline } = await import("./loadPipeline");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    await loadMarkdownPipeline();
    const count = 2 * RUN_GROUPS * GROUP_SIZE;
    const text = Array.from({ length: count }, (_, i) => `Block ${i}.`).join("\n\n");
    const asked: Element[] = [];
    const shown = render(
      <LocaleProvider>
        <MarkdownEnvContext.Provider
          value={{
            catalog: null,
            openLink: () => undefined,
            writeClipboard: async () => undefined,
            nearView: (el) => {
              asked.push(el);
              return near;
            },
          }}
        >
          <MarkdownText text={text} />
        </MarkdownEnvContext.Provider>
      </LocaleProvider>,
    );
    // jsdom lays nothing out: where the page shows a space now, it is never near.
    expect(asked.length).toBeGreaterThan(0);
    const blocks = shown.container.querySelectorAll(".md-block").length;
    if (near) {
      expect(shown.container.querySelector(".md-lazy")).toBeNull();
      expect(blocks).toBe(count);
    } else {
      expect(shown.container.querySelectorAll(".md-lazy").length).toBeGreaterThan(0);
      expect(blocks).toBeLessThan(GROUP_SIZE * 4);
    }
  }, 60_000);
});

describe("a group that comes near the view", () => {
  test("shares the frame's time with the groups before it in the same animation frame, however long after them: the next frame draws on", async () => {
    const { MarkdownText, FRAME_DRAW_MS, drawClock, frameClock } = await import("./render");
    const { GROUP_SIZE } = await import("./incremental");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    const text = Array.from({ length: 10 * GROUP_SIZE }, (_, i) => `Block ${i}.`).join("\n\n");
    let now = 1000;
    let frameNumber = 1;
    vi.spyOn(frameClock, "now").mockImplementation(() => now);
    vi.spyOn(frameClock, "frame").mockImplementation(() => frameNumber);
    const shown = render(
      <LocaleProvider>
        <MarkdownText text={text} />
      </LocaleProvider>,
    );
    const drawn = () => shown.container.querySelectorAll(".md-block").length;
    const spaces = [...shown.container.querySelectorAll(".md-lazy")];
    expect(spaces.length).toBeGreaterThan(3);
    // Each block's rendering takes twice the frame's time: one block a frame.
    let at = 0;
    vi.spyOn(drawClock, "now").mockImplementation(() => (at += 2 * FRAME_DRAW_MS));
    frameNumber = 2;
    const before = drawn();
    act(() => viewport.comeIntoView(new Set([spaces[spaces.length - 2]!])));
    expect(drawn()).toBe(before + 1);
    // Another group, 100 ms later in the same frame: it waits; the next frame draws a block.
    now += 100;
    act(() => viewport.comeIntoView(new Set([spaces[spaces.length - 3]!])));
    expect(drawn()).toBe(before + 1);
    now += 1;
    frameNumber = 3;
    await frame();
    expect(drawn()).toBe(before + 2);
  });

  test.each([
    ["each takes half the time budget: two", 0.5, 2],
    ["each takes twice the time budget: one", 2, 1],
  ])("is drawn from its last block back within the frame's time (%s), the rest in the next frames, in order", async (_name, share, first) => {
    const { MarkdownText, FRAME_DRAW_MS, drawClock } = await import("./render");
    const { GROUP_SIZE } = await import("./incremental");
    const { loadMarkdownPipeline } = await import("./loadPipeline");
    const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
    await loadMarkdownPipeline();
    const count = 10 * GROUP_SIZE;
    const text = Array.from({ length: count }, (_, i) => `Block ${i}.`).join("\n\n");
    const shown = render(
      <LocaleProvider>
        <MarkdownText text={text} />
      </LocaleProvider>,
    );
    const drawn = () => [...shown.container.querySelectorAll(".md-block")].map((b) => b.textContent);
    const before = drawn();
    // The space of a whole group (the last space may hold only the first blocks of a group).
    const spaces = shown.container.querySelectorAll(".md-lazy");
    expect(spaces.length).toBeGreaterThan(2);
    // A frame later, each block's rendering takes `share` of the frame's time.
    await frame();
    let at = 0;
    vi.spyOn(drawClock, "now").mockImplementation(() => (at += share * FRAME_DRAW_MS));
    act(() => viewport.comeIntoView(new Set([spaces[spaces.length - 2]!])));
    const added = () => drawn().filter((t) => !before.includes(t));
    const numbers = () => added().map((t) => Number(/\d+/.exec(t!)![0]));
    const last = numbers().at(-1)!;
    const run = (n: number) => Array.from({ length: n }, (_, i) => last - n + 1 + i);
    expect(numbers()).toEqual(run(first));
    let frames = 0;
    while (added().length < GROUP_SIZE && frames < 40) {
      await frame();
      frames++;
    }
    expect(frames).toBe(Math.ceil(GROUP_SIZE / first) - 1);
    expect(numbers()).toEqual(run(GROUP_SIZE));
    expect(shown.container.querySelectorAll(".md-waiting").length).toBe(0);
  });
});
