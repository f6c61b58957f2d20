import { afterEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import type { UrlFetchStatus } from "../../search";
import { LinkChips, ResearchPersonaSelect } from "./SearchChips";

const chat = {
  urlFetchProgress: [] as UrlFetchStatus[],
  pendingAttachments: [] as Array<{ fileName: string }>,
  threadSearchEnabled: true,
  threadSearchExperience: "research",
  researchPromptId: "default",
  researchPromptCatalog: [] as Array<{ id: string; title: string; description: string; body: string }>,
  setResearchPromptId: vi.fn(),
};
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

describe("research persona of the composer", () => {
  const catalog = [
    { id: "default", title: "General research (default)", description: "Balanced synthesis", body: "b1" },
    { id: "law", title: "Law", description: "Statutes first", body: "b2" },
  ];

  it.each([
    ["Standard depth shows none", { threadSearchExperience: "expert", researchPromptCatalog: catalog }, "en", null],
    ["search off shows none", { threadSearchEnabled: false, researchPromptCatalog: catalog }, "en", null],
    ["an empty catalog shows none", { researchPromptCatalog: [] }, "en", null],
    ["the stored choice", { researchPromptId: "law", researchPromptCatalog: catalog }, "en", "law"],
    ["a choice no longer offered shows the first", { researchPromptId: "gone", researchPromptCatalog: catalog }, "zh-CN", "default"],
  ] as const)("%s", (_n, state, locale, selected) => {
    Object.assign(chat, { threadSearchEnabled: true, threadSearchExperience: "research", researchPromptId: "default" }, state);
    localStorage.setItem("velmora.locale", locale);
    render(
      <LocaleProvider>
        <ResearchPersonaSelect />
      </LocaleProvider>,
    );
    const name = locale === "en" ? "Choose the research persona for this chat" : "为此聊天选择研究角色";
    const select = screen.queryByRole("combobox", { name }) as HTMLSelectElement | null;
    if (selected === null) return expect(select).toBeNull();
    expect(select!.value).toBe(selected);
    expect([...select!.options].map((o) => `${o.textContent} | ${o.title}`)).toEqual(["General research (default) | Balanced synthesis", "Law | Statutes first"]);
    fireEvent.change(select!, { target: { value: "law" } });
    expect(chat.setResearchPromptId).toHaveBeenLastCalledWith("law");
  });
});
