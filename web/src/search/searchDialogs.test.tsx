import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { askQueriesPreview, askSearchConsent, SearchDialogsHost } from "./SearchDialogs";

const host = () => render(<LocaleProvider><SearchDialogsHost /></LocaleProvider>);

describe("search dialogs", () => {
  it.each([
    ["Escape", "deny"],
    ["Allow once", "allow_once"],
    ["Always for this endpoint", "allow_always"],
  ])("consent answered by %s", async (how, choice) => {
    host();
    let answer: Promise<string>;
    act(() => {
      answer = askSearchConsent({ endpointLabel: "search.example.com", preview: "kernel news", reason: "legacy_prep_disabled" });
    });
    expect(screen.getByRole("dialog", { name: "Allow fallback web search?" })).toBeTruthy();
    expect(screen.getByText(/to search\.example\.com as the search query\?/)).toBeTruthy();
    expect(screen.getByText("Prep failed: legacy_prep_disabled")).toBeTruthy();
    act(() => {
      if (how === "Escape") fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
      else fireEvent.click(screen.getByRole("button", { name: how }));
    });
    await expect(answer!).resolves.toBe(choice);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("the review lists the queries and answers with the button chosen", async () => {
    host();
    let answer: Promise<string>;
    act(() => {
      answer = askQueriesPreview({ queries: ["velmora 2026-12-18", "kernel"], tier: "research", userTextPreview: "What changed?", prepFailed: false });
    });
    expect(screen.getByText("Depth: Research")).toBeTruthy();
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual(["velmora 2026-12-18", "kernel"]);
    act(() => fireEvent.click(screen.getByRole("button", { name: "Continue without search" })));
    await expect(answer!).resolves.toBe("skip_search");
  });
});
