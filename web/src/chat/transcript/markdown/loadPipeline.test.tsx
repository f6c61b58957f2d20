import { beforeEach, describe, expect, test, vi } from "vitest";
import { render, screen, waitFor } from "@testing-library/react";
import { LocaleProvider } from "../../../i18n/LocaleProvider";

// The test set-up loads the pipeline for every other test; these start from modules of their own,
// as the page does before its first message is drawn.
beforeEach(() => {
  vi.resetModules();
});

describe("the markdown pipeline, loaded on first use", () => {
  test("text shows as written until the pipeline has come, then as markdown", async () => {
    const { MarkdownText } = await import("./render");
    const { markdownPipeline } = await import("./loadPipeline");
    expect(markdownPipeline()).toBeNull();
    const text = "Some **bold** text\n\n- one\n- two";
    const { container } = render(
      <LocaleProvider>
        <MarkdownText text={text} />
      </LocaleProvider>,
    );
    const pending = container.querySelector(".md-pending");
    expect(pending?.textContent).toBe(text);
    await waitFor(() => expect(container.querySelector("strong")?.textContent).toBe("bold"));
    expect(container.querySelectorAll("li")).toHaveLength(2);
    expect(container.querySelector(".md-pending")).toBeNull();
    expect(screen.getByText("one")).toBeTruthy();
  });

  test("a copy as plain text asked for before the pipeline has come waits for it", async () => {
    const { plainTextOf, markdownPipeline } = await import("./loadPipeline");
    const first = plainTextOf("**a** and `b`");
    expect(first).toBeInstanceOf(Promise);
    expect(await first).toBe("a and b");
    expect(markdownPipeline()).not.toBeNull();
    expect(plainTextOf("*c*")).toBe("c");
  });

  test("a pipeline that cannot be loaded still lets a copy give the message as written", async () => {
    vi.doMock("./pipeline", () => {
      throw new Error("chunk missing");
    });
    try {
      const { plainTextOf, markdownPipeline } = await import("./loadPipeline");
      expect(await plainTextOf("**a**")).toBe("**a**");
      expect(markdownPipeline()).toBeNull();
    } finally {
      vi.doUnmock("./pipeline");
    }
  });
});
