// Once the math parts are in, the typesetter is warmed with formulas of the common kinds while
// the page is idle, once: a long reply's first frames do not pay for its first formulas.
import { describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { LocaleProvider } from "../../../i18n/LocaleProvider";
import { MarkdownText } from "./render";
import { loadMarkdownPipeline } from "./loadPipeline";
import { loadHeavyParts } from "./heavy";

describe("math warm-up", () => {
  it("typesets a display and an inline formula with the math parts once, when the page is next idle", async () => {
    const pipeline = await loadMarkdownPipeline();
    const parts = await loadHeavyParts();
    const calls = vi.spyOn(pipeline, "renderBlock");
    const samples = () => calls.mock.calls.filter(([source]) => source.includes("\\int") || source.includes("\\sqrt"));
    const settle = () => act(() => new Promise((r) => setTimeout(r, 20)));
    const draw = (text: string) =>
      render(
        <LocaleProvider>
          <MarkdownText text={text} />
        </LocaleProvider>,
      );
    draw("With $x^2$ in it.");
    await settle();
    const first = samples();
    expect(first.map(([source]) => (source.includes("$$") ? "display" : "inline"))).toEqual(["display", "inline"]);
    for (const [, plugins] of first) expect(plugins).toBe(pipeline.rehypePluginsWith(parts));
    draw("Another $y^2$.");
    draw("Plain words.");
    await settle();
    expect(samples()).toHaveLength(2);
  });
});
