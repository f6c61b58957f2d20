import { describe, expect, test, vi } from "vitest";
import { render } from "@testing-library/react";
import { LocaleProvider } from "../../../i18n/LocaleProvider";
import { AHEAD_KEPT, drawAhead, MarkdownText } from "./render";
import { loadMarkdownPipeline } from "./loadPipeline";

const draw = (text: string) =>
  render(
    <LocaleProvider>
      <MarkdownText text={text} />
    </LocaleProvider>,
  ).container;

describe("a message's markdown rendered ahead of its row", () => {
  test("the row's first draw takes the blocks rendered ahead; a later draw of the same text renders its own", async () => {
    const pipeline = await loadMarkdownPipeline();
    const text = "Some **bold** text\n\n- one\n- two";
    drawAhead(text);
    const rendered = vi.spyOn(pipeline, "renderBlock");
    const first = draw(text);
    expect(rendered).not.toHaveBeenCalled();
    expect(first.querySelector("strong")?.textContent).toBe("bold");
    expect(first.querySelectorAll("li")).toHaveLength(2);
    draw(text);
    expect(rendered).toHaveBeenCalledTimes(2);
    rendered.mockRestore();
  });

  test("a long message has only the blocks that are kept rendered ahead, its last", async () => {
    const pipeline = await loadMarkdownPipeline();
    const blocks = Array.from({ length: AHEAD_KEPT + 40 }, (_, i) => `Paragraph ${i}.`);
    const rendered = vi.spyOn(pipeline, "renderBlock");
    drawAhead(blocks.join("\n\n"));
    expect(rendered.mock.calls.map((c) => c[0].trim())).toEqual(blocks.slice(-AHEAD_KEPT));
    rendered.mockRestore();
  });

  test.each([
    ["math", "The sum $a+b$ is all"],
    ["raw HTML", "Some <kbd>key</kbd> here"],
  ])("text that needs the heavy parts (%s) is left to its row", async (_kind, text) => {
    const pipeline = await loadMarkdownPipeline();
    drawAhead(text);
    const rendered = vi.spyOn(pipeline, "renderBlock");
    draw(text);
    expect(rendered).toHaveBeenCalled();
    rendered.mockRestore();
  });
});
