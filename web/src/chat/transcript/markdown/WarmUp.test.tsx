import { describe, expect, it } from "vitest";
import { act, render } from "@testing-library/react";
import { LocaleProvider } from "../../../i18n/LocaleProvider";
import { MarkdownWarmUp } from "./WarmUp";

describe("markdown warm-up", () => {
  it("draws its sample out of sight and out of reach for a moment, then leaves nothing behind", async () => {
    const drawn: HTMLElement[] = [];
    const watch = new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes) if (n instanceof HTMLElement && n.classList.contains("md-warm-up")) drawn.push(n);
    });
    watch.observe(document.body, { childList: true, subtree: true });
    const { container } = render(
      <LocaleProvider>
        <MarkdownWarmUp delayMs={0} />
      </LocaleProvider>,
    );
    expect(container.innerHTML).toBe("");
    for (let i = 0; i < 100 && (drawn.length === 0 || container.innerHTML !== ""); i++) await act(() => new Promise((r) => setTimeout(r, 10)));
    watch.disconnect();
    expect(drawn).toHaveLength(1);
    expect(drawn[0]!.getAttribute("aria-hidden")).toBe("true");
    expect(drawn[0]!.querySelector("table")).not.toBeNull();
    expect(container.innerHTML).toBe("");
  });
});
