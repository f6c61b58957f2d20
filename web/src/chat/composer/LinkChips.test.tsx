import { afterEach, describe, expect, it, vi } from "vitest";
import { render, screen, within } from "@testing-library/react";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import type { UrlFetchStatus } from "../search";
import { LinkChips } from "./LinkChips";

const chat = { urlFetchProgress: [] as UrlFetchStatus[], pendingAttachments: [] as Array<{ fileName: string }> };
vi.mock("../provider/ChatProvider", () => ({ useChat: () => chat }));

afterEach(() => {
  localStorage.clear();
  chat.urlFetchProgress = [];
  chat.pendingAttachments = [];
});

function chips(draft: string, locale: "en" | "zh-CN" = "en") {
  localStorage.setItem("velmora.locale", locale);
  render(
    <LocaleProvider>
      <LinkChips draft={draft} />
    </LocaleProvider>,
  );
  const list = screen.queryByTestId("link-chips");
  if (!list) return null;
  expect(list.getAttribute("aria-live")).toBe("polite");
  return within(list)
    .getAllByRole("listitem")
    .map((li) => `${li.textContent} | ${li.firstElementChild!.getAttribute("title")}`);
}

const sending: UrlFetchStatus[] = [
  { url: "https://a.example/x", displayUrl: "a.example/x", status: "ok", charCount: 12 },
  { url: "https://b.example/y", displayUrl: "b.example/y", status: "fetching" },
  { url: "https://c.example/z", displayUrl: "c.example/z", status: "pending" },
  { url: "https://d.example/w", displayUrl: "d.example/w", status: "failed", error: "http_404" },
];

describe("address chips of the composer", () => {
  it.each([
    ["a draft without addresses shows nothing", "just a question", [], [], "en", null],
    [
      "each address of the draft, as typed and in fetch order, will be fetched",
      "see a.example/x and https://b.example/y",
      [],
      [],
      "en",
      ["https://b.example/y will fetch | https://b.example/y — will fetch", "a.example/x will fetch | a.example/x — will fetch"],
    ],
    ["an address named after an attachment is left out", "https://a.example/report.pdf", [{ fileName: "report.pdf" }], [], "en", null],
    [
      "while sending, the fetch state of each link",
      "",
      [],
      sending,
      "en",
      [
        "a.example/x fetched | a.example/x — fetched",
        "b.example/y fetching… | b.example/y — fetching…",
        "c.example/z will fetch | c.example/z — will fetch",
        "d.example/w failed | d.example/w — failed",
      ],
    ],
    ["in Chinese", "", [], sending.slice(0, 2), "zh-CN", ["a.example/x 已获取 | a.example/x — 已获取", "b.example/y 获取中… | b.example/y — 获取中…"]],
  ] as const)("%s", (_n, draft, attachments, progress, locale, expected) => {
    chat.pendingAttachments = [...attachments];
    chat.urlFetchProgress = [...progress];
    expect(chips(draft, locale)).toEqual(expected);
  });
});
