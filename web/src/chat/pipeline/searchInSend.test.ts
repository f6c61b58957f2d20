import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { makeHarness, makeHostedHarness, openSeededChat, until, type Harness } from "../../test/chatEngineHarness";
import type { EngineDeps } from "./chatEngine";
import { seedChat } from "../../test/fakeChatCommands";
import { fakeSearchCarrier } from "../../test/fakeSearchCarrier";
import { resetSearchSettings, patchSearchSettings } from "../../search/settings";
import { resetSearchState } from "../../search/augmentation";
import { setGatewayFacts, setSearchHttp } from "../../search/http";
import { realTimers, type StatusTimers } from "./statusLine";
import { parseAssistantMeta, parseUserMeta } from "../store/messageMeta";

let h: Harness;
// Real timers, except the clearing of a finished query list, which the test runs itself.
let clears: Array<{ fn: () => void; ms: number }> = [];
const timers: StatusTimers = {
  ...realTimers,
  setTimeout: (fn, ms) => {
    if (ms < 2_000) return realTimers.setTimeout(fn, ms);
    const entry = { fn, ms };
    clears.push(entry);
    return entry;
  },
  clearTimeout: (handle) => {
    clears = clears.filter((c) => c !== handle);
    realTimers.clearTimeout(handle);
  },
};

beforeEach(() => {
  clears = [];
  resetSearchState();
  setGatewayFacts({ apiBase: () => "https://gw.velmora.test", accessToken: () => null, hostedActive: () => false, csrfToken: () => null });
});
afterEach(() => {
  h?.uninstall();
  setSearchHttp(null);
  setGatewayFacts(null);
  resetSearchSettings("local");
});

/** A signed-in confidential send with a model that takes no tools (the search runs before it). */
function confidentialHarness(extensions: EngineDeps["extensions"]): Harness {
  return makeHostedHarness(extensions, {}, { model: "text-embedding-small", taskModel: "llama3.2:3b" });
}

describe("progress lists of a send", () => {
  it("shows each query and each link as it goes; the links go with the send, the queries 2.8 s after they all ended", async () => {
    patchSearchSettings("local", { mode: "client", clientSearchUrl: "http://127.0.0.1:9100/search", searchRawPromptConsent: "allow_redacted" });
    setSearchHttp(
      fakeSearchCarrier((r) =>
        r.url.startsWith("http://127.0.0.1:9100/")
          ? { body: JSON.stringify([{ url: "https://a.example/", title: "A", snippet: "about a" }]) }
          : r.url.includes("good")
            ? { contentType: "text/html", body: "<p>Release notes</p>" }
            : { status: 404 },
      ),
    );
    h = makeHarness({ timers });
    const queries: string[] = [];
    const links: string[] = [];
    h.engine.subscribe(() => {
      const s = h.engine.getState();
      const q = s.searchQueryProgress.map((e) => `${e.query}:${e.status}`).join(",");
      const l = s.urlFetchProgress.map((e) => `${e.displayUrl}:${e.status}`).join(",");
      if (queries[queries.length - 1] !== q) queries.push(q);
      if (links[links.length - 1] !== l) links.push(l);
    });
    h.engine.createChat();
    const text = "what is the latest release? compare good.example/notes with bad.example/gone";
    await h.engine.sendUserMessage(text);
    expect(queries).toEqual(["", `${text}:searching`, `${text}:done`]);
    expect(links).toEqual([
      "",
      "good.example/notes:fetching,bad.example/gone:pending",
      "good.example/notes:ok,bad.example/gone:fetching",
      "good.example/notes:ok,bad.example/gone:failed",
      "",
    ]);
    expect(clears.map((c) => c.ms)).toEqual([2_800]);
    clears[0]!.fn();
    expect(h.engine.getState().searchQueryProgress).toEqual([]);
  });

  it("the links' statuses stored while another chat was open show when the send ends in its chat", async () => {
    let release!: () => void;
    const fetched = new Promise<void>((r) => (release = r));
    setSearchHttp(fakeSearchCarrier(async () => (await fetched, { contentType: "text/html", body: "<p>Release notes</p>" })));
    h = makeHarness();
    const other = seedChat(h.data, { title: "Other", messages: [] });
    const chat = await openSeededChat(h, {
      title: "Notes",
      messages: [
        { id: "00000000-0000-4000-8000-0000000000a1", role: "user", content: "hi", timestamp: 1 },
        { id: "00000000-0000-4000-8000-0000000000a2", role: "assistant", content: "hello", timestamp: 2 },
      ],
    });
    h.replies.push({ pieces: ["Done ", "reading."], gapMs: 20 });
    const sent = h.engine.sendUserMessage("read good.example/notes please");
    // The other chat is open while the link is fetched and its status stored; this one again
    // while the reply streams.
    await until(() => h.engine.getState().urlFetchProgress.length > 0);
    h.engine.selectChat(other.id);
    await until(() => h.engine.getTranscript().activeMessages.length === 0);
    release();
    await until(() => h.streams.length === 1);
    h.engine.selectChat(chat.id);
    await sent;
    const stored = chat.messages.find((m) => m.content.includes("good.example"))!;
    expect(parseUserMeta(stored.content).meta.urlFetches).toEqual([{ url: "https://good.example/notes", status: "ok", displayUrl: "good.example/notes", charCount: 13 }]);
    expect(h.engine.getTranscript().activeMessages.find((m) => m.id === stored.id)!.content).toBe(stored.content);
  });
});

describe("the chat's own search switch", () => {
  it.each([
    ["on: the search runs", true, 1],
    ["off: no search", false, 0],
  ] as const)("%s, the switch read once per send", async (_n, switchOn, searches) => {
    let ran = 0;
    h = confidentialHarness({
      searchAugmentation: async () => {
        ran++;
        return { injected: "SEARCH BLOCK" };
      },
      confidential: { isActive: () => true, trustGate: async () => ({ ok: true }), stream: async () => ({ text: "Answer." }) },
    });
    const chat = seedChat(h.data, { title: "Stored", messages: [], searchEnabled: switchOn });
    await h.engine.reloadSummaries();
    h.engine.selectChat(chat.id);
    const reads = () => h.shell.calls.filter((c) => c.cmd === "desktop_get_chat_search_enabled").length;
    await until(() => reads() > 0);
    const before = reads();
    await h.engine.sendUserMessage("what changed in the rules this year?");
    expect(ran).toBe(searches);
    expect(reads() - before).toBe(1);
  });
});

describe("the sources of a searched reply", () => {
  const hits = [
    { title: "Rules 2026", url: "https://a.example/rules", snippet: "new rules" },
    { title: "", url: "https://b.example/notes" },
    { title: "Rules again", url: "https://a.example/rules" },
  ];
  it.each([
    ["a complete reply", "Answer citing [1] and [2]."],
    ["a reply that looks cut off (marked truncated first)", "Answer citing [1] and [2] and then goes on about the rules of the year and"],
  ])("%s: the hits become the catalog, the citations stay, the view shows it", async (_n, reply) => {
    h = confidentialHarness({
      searchAugmentation: async () => ({ injected: "SEARCH BLOCK", hits }),
      confidential: { isActive: () => true, trustGate: async () => ({ ok: true }), stream: async () => ({ text: reply }) },
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("what changed in the rules this year?");
    const chat = [...h.data.chats.values()][0]!;
    const stored = parseAssistantMeta(chat.messages[1]!.content);
    expect(stored.body).toBe(reply);
    expect(stored.meta.sourceCatalog).toEqual([
      { index: 1, title: "Rules 2026", url: "https://a.example/rules" },
      { index: 2, title: "https://b.example/notes", url: "https://b.example/notes" },
    ]);
    expect(stored.meta.sourcesProvidedCount).toBe(2);
    expect(stored.meta.followUpQuestions?.length).toBeGreaterThan(0);
    const shown = h.engine.getTranscript().activeMessages.find((m) => m.role === "assistant")!;
    expect(parseAssistantMeta(shown.content).meta.sourceCatalog).toHaveLength(2);
  });

  it("an error reply gets no catalog", async () => {
    h = confidentialHarness({
      searchAugmentation: async () => ({ injected: "SEARCH BLOCK", hits }),
      confidential: { isActive: () => true, trustGate: async () => ({ ok: true }), stream: async () => ({ text: "**Error** — upstream failed [1]" }) },
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("what changed in the rules this year?");
    const stored = parseAssistantMeta([...h.data.chats.values()][0]!.messages[1]!.content);
    expect(stored.meta.sourceCatalog).toBeUndefined();
  });
});

describe("the thinking decision's inputs", () => {
  it.each([
    ["a research-depth send is research", "research", true],
    ["a Standard send is not", "expert", false],
  ] as const)("%s", async (_n, depth, research) => {
    const seen: Array<{ researchActive?: boolean; agentTeamsActive?: boolean }> = [];
    h = confidentialHarness({
      researchSearchAllowed: () => true,
      searchAugmentation: async () => ({ injected: "SEARCH BLOCK" }),
      confidential: {
        isActive: () => true,
        trustGate: async () => ({ ok: true }),
        stream: async (_ctx, req) => {
          seen.push({ researchActive: req.researchActive, agentTeamsActive: req.agentTeamsActive });
          return { text: "Answer." };
        },
      },
    });
    h.engine.createChat();
    await h.engine.setThreadSearchExperience(depth);
    await h.engine.sendUserMessage("what changed in the rules this year?");
    expect(seen).toEqual([{ researchActive: research, agentTeamsActive: false }]);
  });
});

describe("the research prompt of a chat", () => {
  const catalog = [
    { id: "default", title: "General research (default)", description: "", body: "DEFAULT BODY" },
    { id: "law", title: "Law", description: "Statutes first", body: "LAW BODY" },
  ];

  it.each([
    ["the chosen prompt at research depth, after the search block", "research", "law", ["SEARCH BLOCK", "LAW BODY"]],
    ["a choice not in the catalog takes the first entry", "research", "gone", ["SEARCH BLOCK", "DEFAULT BODY"]],
    ["none at Standard depth", "expert", "law", ["SEARCH BLOCK"]],
  ] as const)("%s", async (_n, depth, promptId, blocks) => {
    const sent: string[] = [];
    h = confidentialHarness({
      researchSearchAllowed: () => true,
      researchPromptCatalog: () => catalog,
      searchAugmentation: async () => ({ injected: "SEARCH BLOCK" }),
      confidential: {
        isActive: () => true,
        trustGate: async () => ({ ok: true }),
        stream: async (_ctx, req) => {
          sent.push(String(req.history[req.history.length - 1]!.content));
          return { text: "Answer." };
        },
      },
    });
    const id = h.engine.createChat();
    await h.engine.setThreadSearchExperience(depth);
    h.engine.setResearchPromptId(promptId);
    expect(localStorage.getItem(`velmora.researchPrompt.v1:${id}`)).toBe(promptId);
    await h.engine.sendUserMessage("what changed in the rules this year?");
    expect(sent).toHaveLength(1);
    expect(sent[0]!.split("\n\n---\n\n").slice(1)).toEqual([...blocks, "what changed in the rules this year?"]);
  });

  it("opening a chat shows the choice kept for it, else the default", async () => {
    h = makeHarness();
    const a = seedChat(h.data, { messages: [] });
    const b = seedChat(h.data, { messages: [] });
    localStorage.setItem(`velmora.researchPrompt.v1:${a.id}`, "law");
    await h.engine.reloadSummaries();
    for (const [chat, shown] of [
      [a, "law"],
      [b, "default"],
      [a, "law"],
    ] as const) {
      h.engine.selectChat(chat.id);
      await until(() => h.engine.getState().researchPromptId === shown);
    }
    localStorage.clear();
  });
});

describe("pictures of linked documents", () => {
  it.each([
    ["go with the message to a model that takes pictures", true, ["AAAA", "BBBB"]],
    ["stay behind for a model that does not", false, undefined],
    ["stay behind when nothing says whether the model takes them", undefined, undefined],
  ] as const)("%s; the document's text goes in front of the message", async (_n, allowed, images) => {
    setSearchHttp(fakeSearchCarrier(() => ({ contentType: "application/pdf", body: "%PDF-1.4" })));
    const sent: { images?: string[]; types?: string[]; content: string }[] = [];
    h = confidentialHarness({
      extractLinkedDocument: async (input) => ({
        manifest: { fileName: input.fileName, modality: "document", defaultRetrieval: "text", blocks: [], warnings: [], extractedTextPreview: "Chart" },
        extractedText: "Chart",
        excerpts: null,
        visionImages: [
          { data: "AAAA", mime: "image/png" },
          { data: "BBBB", mime: "image/jpeg" },
        ],
      }),
      ...(allowed === undefined ? {} : { linkVisionAllowed: () => allowed }),
      confidential: {
        isActive: () => true,
        trustGate: async () => ({ ok: true }),
        stream: async (_ctx, req) => {
          const last = req.history[req.history.length - 1]!;
          sent.push({ images: last.images, types: last.imageMediaTypes, content: String(last.content) });
          return { text: "Answer." };
        },
      },
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("what does the chart in https://a.example/chart.pdf show?");
    expect(sent).toHaveLength(1);
    expect(sent[0]!.images).toEqual(images);
    expect(sent[0]!.types).toEqual(images ? ["image/png", "image/jpeg"] : undefined);
    const parts = sent[0]!.content.split("\n\n---\n\n");
    expect(parts.at(-1)).toBe("what does the chart in https://a.example/chart.pdf show?");
    expect(parts.some((p) => p.includes("Chart"))).toBe(true);
  });
});

describe("an agent team that falls back to one reply", () => {
  it("gives that reply the search the team skipped when the model cannot use the tools", async () => {
    patchSearchSettings("remote", { mode: "server" });
    const sent: string[] = [];
    h = confidentialHarness({
      agentTeam: { wanted: () => true, run: async () => ({ kind: "fallback" }) },
      searchAugmentation: async () => ({ injected: "Rules 2026 — https://a.example/" }),
      confidential: {
        isActive: () => true,
        trustGate: async () => ({ ok: true }),
        stream: async (_ctx, req) => {
          sent.push(String(req.history[req.history.length - 1]!.content));
          return { text: "Answer." };
        },
      },
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("what changed in the rules this year?");
    expect(sent).toHaveLength(1);
    const parts = sent[0]!.split("\n\n---\n\n");
    expect(parts[parts.length - 1]).toBe("what changed in the rules this year?");
    expect(parts.some((p) => p.includes("Rules 2026") && p.includes("https://a.example/"))).toBe(true);
  });
});
