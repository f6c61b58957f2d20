import { afterEach, describe, expect, it, vi } from "vitest";
import { readDiagnosticsEntries } from "../diagnostics/diagnosticsLog";
import { resolveSlashCommand, parseSlashCommand } from "../chat/pipeline/slashCommands";
import {
  HELP_DOCS,
  HELP_EMPTY_QUESTION,
  helpMessages,
  helpSearchTerms,
  helpSectionScore,
  searchHelpDocs,
  slugify,
  streamHelpFromManual,
  type HelpDocSection,
} from "./helpDocs";

// Page ids and the English page and section titles, in manual order.
const EN_PAGES: Array<[string, string[]]> = [
  ["chats-and-folders", ["Chats and folders", "Storage by platform", "Folders and auto-organize", "Scheduled tasks"]],
  ["confidential-mode", ["Confidential mode", "What it does (proof layer)", "Top bar vs Settings", "Requirements", "Platforms"]],
  ["doc-attachments", ["Document attachments", "Attach to a message", "Team reference vault", "Multi-device and sync (MVP vs later)", "Limits"]],
  ["getting-started", ["Getting started", "What is Velmora?", "First steps", "Slash commands"]],
  ["platforms", ["Platforms", "Web", "Desktop", "Mobile (iOS / Android)"]],
  ["privacy-intro", ["Privacy intro", "Who I am", "How I protect your privacy", "Local vs confidential", "What to do next"]],
  ["search", ["Web search", "Thread search controls", "How queries are built", "Settings", "Local Ollama + web search", "Privacy"]],
  ["settings", ["Settings", "Inference mode (top bar)", "Models and API", "Web search", "Reply limits (General)", "Language", "Account"]],
  ["shared-context", ["Shared context", "What is it?", "How to use", "With skills"]],
  ["skills", ["Skills", "What are skills?", "Public skills", "Drafts"]],
  ["troubleshooting", ["Troubleshooting", "Model list empty or “Chat API unreachable”", "Confidential unavailable", "Reply stops mid-answer (“output token limit” / Continue)", "Help command"]],
];

const pagesOf = (docs: readonly HelpDocSection[]) => {
  const pages = new Map<string, HelpDocSection[]>();
  for (const s of docs) pages.set(s.fileId, [...(pages.get(s.fileId) ?? []), s]);
  return pages;
};

describe("the manual", () => {
  it("has every English page and section, in order, with ids, headings and bodies", () => {
    const en = HELP_DOCS.en;
    expect(en).toHaveLength(53);
    expect([...pagesOf(en)].map(([id, ss]) => [id, ss.map((s) => s.title)])).toEqual(EN_PAGES);
    for (const s of en) {
      const pageTitle = s.headings[0]!;
      if (s.title === pageTitle && s.headings.length === 1) {
        expect(s.body).toBe(`# ${pageTitle}`);
      } else {
        expect(s.headings).toEqual([pageTitle, s.title]);
        expect(s.body.startsWith(`## ${s.title}\n`)).toBe(true);
        // Each section says something beyond its heading.
        expect(s.body.length).toBeGreaterThan(s.title.length + 80);
      }
      expect(s.id).toBe(`${s.fileId}--${slugify(s.title)}`);
      expect(s.locale).toBe("en");
    }
    expect(new Set(en.map((s) => s.id)).size).toBe(53);
  });

  it("has the same pages and section counts in Chinese, without the attachments page", () => {
    const zh = HELP_DOCS["zh-CN"];
    expect(zh).toHaveLength(48);
    const zhPages = [...pagesOf(zh)].map(([id, ss]) => [id, ss.length]);
    expect(zhPages).toEqual(EN_PAGES.filter(([id]) => id !== "doc-attachments").map(([id, titles]) => [id, titles.length]));
    expect(zh.every((s) => s.locale === "zh-CN" && /[\u4e00-\u9fff]/.test(s.title))).toBe(true);
    expect(new Set(zh.map((s) => s.id)).size).toBe(48);
  });

  it.each([
    ["What is Velmora?", "what-is-velmora"],
    ["Reply stops mid-answer (“output token limit” / Continue)", "reply-stops-mid-answer-output-token-limit-continue"],
    ["Local Ollama + web search", "local-ollama-web-search"],
    ["Velmora 是什么？", "velmora-是什么"],
    ["  --Already--slugged--  ", "already-slugged"],
  ])("slug of %j is %j", (title, slug) => {
    expect(slugify(title)).toBe(slug);
  });
});

describe("manual search", () => {
  it.each([
    ["how do I pick a folder", "en", ["pick", "folder"]],
    ["What is the vault?", "en", ["vault"]],
    ["(Ollama), can't connect!!", "en", ["ollama", "can't", "connect"]],
    ["a b c x", "en", []],
    ["how do I keep it private", "en", ["keep", "private", "confidential", "vrim", "encrypt"]],
    ["Encrypted chat", "en", ["encrypted", "chat", "confidential", "vrim", "encrypt"]],
    ["skills drafts", "en", ["skills", "drafts", "skill"]],
    ["how to use it", "zh-CN", ["how", "to", "use", "it"]],
    ["如何 选择 文件夹", "zh-CN", ["如何", "选择", "文件夹"]],
    ["folder folder", "en", ["folder"]],
  ] as const)("terms of %j (%s) are %j", (query, locale, terms) => {
    expect(helpSearchTerms(query, locale)).toEqual(terms);
  });

  const section: HelpDocSection = {
    id: "confidential-mode--requirements",
    fileId: "confidential-mode",
    title: "Requirements",
    locale: "en",
    headings: ["Confidential mode", "Requirements"],
    body: "## Requirements\nSign in and pick an engine.\nSkills are not needed.",
  };
  it.each([
    ["nothing matches", "banana", 0],
    ["one term in the body", "engine", 10],
    ["each term counts once, however often it occurs", "engine engine requirements", 20],
    ["a term in the headings only", "mode", 10],
    ["confidential page bonus with the matched terms", "confidential", 10 + 15],
    ["encrypt brings the confidential bonus and the added terms", "encrypted", 10 + 15],
    ["private adds the terms but no bonus of its own", "private", 10],
    ["skill on a non-skill page: terms only", "skill", 10],
  ])("%s", (_label, query, score) => {
    expect(helpSectionScore(section, query, helpSearchTerms(query, "en"))).toBe(score);
    expect(helpSectionScore({ ...section, fileId: "skills" }, "my skill", ["skill"])).toBe(10 + 12);
  });

  it("ranks the confidential page first for a question about encrypted chat", () => {
    const hits = searchHelpDocs("is my chat encrypted?", "en");
    expect(hits).toHaveLength(5);
    expect(hits.slice(0, 3).every((s) => s.fileId === "confidential-mode")).toBe(true);
  });

  it.each([
    ["how do I", "en"],
    ["", "en"],
    ["zzzz qqqq", "zh-CN"],
  ])("%j gives the first sections of the manual", (query, locale) => {
    const docs = HELP_DOCS[locale as "en" | "zh-CN"];
    expect(searchHelpDocs(query, locale, 3)).toEqual(docs.slice(0, 3));
  });

  it("takes the Chinese manual for any zh locale and finds the folder section", () => {
    for (const locale of ["zh-CN", "zh-TW", "zh"]) expect(searchHelpDocs("文件夹", locale, 2).every((s) => s.locale === "zh-CN")).toBe(true);
    expect(searchHelpDocs("how do I pick a folder", "en-GB", 6).map((s) => s.id)).toContain("chats-and-folders--storage-by-platform");
    expect(searchHelpDocs("skill", "en", 2).map((s) => s.fileId)).toEqual(["skills", "skills"]);
  });
});

describe("help prompt", () => {
  it("holds the six best excerpts under the instructions, and the question as the user's message", () => {
    const messages = helpMessages("how do I pick a folder", "en");
    expect(messages.map((m) => m.role)).toEqual(["system", "user"]);
    expect(messages[1]!.content).toBe("how do I pick a folder");
    const system = messages[0]!.content as string;
    const [instructions, excerpts] = system.split("\n\n---\nManual excerpts:\n\n");
    expect(instructions!.startsWith("You are Velmora's in-app help assistant.")).toBe(true);
    const best = searchHelpDocs("how do I pick a folder", "en", 6);
    expect(excerpts).toBe(best.map((s, i) => `### Excerpt ${i + 1}: ${s.title} (${s.fileId})\n${s.body.slice(0, 2000)}`).join("\n\n"));
    expect(helpMessages("文件夹", "zh-CN")[0]!.content).toMatch(/^你是 Velmora 的应用内帮助助手。[\s\S]*### Excerpt 1: /);
  });

  it.each(["en", "zh-CN"])("names only commands the composer knows (%s)", (locale) => {
    const instructions = (helpMessages("x", locale)[0]!.content as string).split("\n\n---\n")[0]!;
    const named = [...instructions.matchAll(/(?<![\w/])\/(?:velmora help|[a-z?]+)/gi)].map((m) => m[0]);
    expect(named).toContain("/help");
    for (const command of named) expect([command, resolveSlashCommand(parseSlashCommand(command)!).kind]).toEqual([command, "handled"]);
  });
});

describe("streamHelpFromManual", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("answers an empty question with the hint, in the user's language, without a model", async () => {
    const shown: string[] = [];
    const streamLocal = vi.fn();
    for (const locale of ["en", "zh-CN"] as const) {
      await streamHelpFromManual({ question: "  ", locale, baseUrl: "http://127.0.0.1:11434", transport: "local", taskModel: "m", onDelta: (t) => shown.push(t), streamLocal });
    }
    expect(shown).toEqual([HELP_EMPTY_QUESTION.en, HELP_EMPTY_QUESTION["zh-CN"]]);
    expect(streamLocal).not.toHaveBeenCalled();
  });

  it("streams over the local server with the manual's messages; each delta replaces the text", async () => {
    const shown: string[] = [];
    const streamLocal = vi.fn(async (o: Parameters<NonNullable<Parameters<typeof streamHelpFromManual>[0]["streamLocal"]>>[0]) => {
      await o.onDelta?.("Open");
      await o.onDelta?.("Open Settings");
      return { text: "Open Settings", toolCalls: [] };
    });
    const answer = await streamHelpFromManual({
      question: "how do I pick a folder",
      locale: "en",
      baseUrl: "http://127.0.0.1:11434",
      transport: "local",
      taskModel: "llama3",
      onDelta: (t) => shown.push(t),
      streamLocal,
    });
    expect(answer).toBe("Open Settings");
    expect(shown).toEqual(["Open", "Open Settings"]);
    const call = streamLocal.mock.calls[0]![0];
    expect(call).toMatchObject({ baseUrl: "http://127.0.0.1:11434", model: "llama3", preferLocalOllama: true, enableThinking: false });
    expect(call.messages).toEqual(helpMessages("how do I pick a folder", "en"));
  });

  it("fails with the hosted refusal when no hosted background model is ready, and logs it", async () => {
    const streamHosted = vi.fn(async () => false);
    await expect(
      streamHelpFromManual({ question: "q", locale: "en", baseUrl: "", transport: "hosted", taskModel: "m", onDelta: () => {}, streamHosted }),
    ).rejects.toThrow("Hosted task model uses VRIM only. Enable confidential mode, verify attestation, and connect an attested engine.");
    expect(readDiagnosticsEntries().some((e) => e.level === "warn" && e.message === "streamHelpFromManual failed")).toBe(true);
  });

  it("stops at the caller's abort without a log entry, and at 60 seconds with the timed-out text", async () => {
    const hang = (o: { signal?: AbortSignal }) =>
      new Promise<never>((_r, reject) => o.signal!.addEventListener("abort", () => reject(new DOMException("Aborted", "AbortError"))));
    const before = readDiagnosticsEntries().length;
    const caller = new AbortController();
    const run = streamHelpFromManual({ question: "q", locale: "en", baseUrl: "http://127.0.0.1:1", transport: "local", taskModel: "m", signal: caller.signal, onDelta: () => {}, streamLocal: hang });
    caller.abort();
    await expect(run).rejects.toThrow(/Abort/);
    expect(readDiagnosticsEntries().length).toBe(before);

    vi.useFakeTimers();
    const slow = streamHelpFromManual({ question: "q", locale: "zh-CN", baseUrl: "http://127.0.0.1:1", transport: "local", taskModel: "m", onDelta: () => {}, streamLocal: hang });
    const failed = expect(slow).rejects.toThrow("帮助回答超过 60 秒仍未完成");
    await vi.advanceTimersByTimeAsync(59_999);
    await vi.advanceTimersByTimeAsync(1);
    await failed;
  });
});
