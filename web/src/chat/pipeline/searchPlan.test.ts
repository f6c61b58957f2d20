// How a send searches, for every search mode on every route: whether search runs, whether the
// model gets the tools or the search runs before it, an agent team, the depth, and the setup alert
// of a local route without a search address. One input changed per row.
import { afterEach, describe, expect, it } from "vitest";
import { patchSearchSettings, type SearchSettings } from "../../search";
import { resetSearchSettings } from "../../search/settings";
import type { EngineCore } from "./engineCore";
import type { SendContext, SendJob } from "./types";
import { WebSearchStep } from "./webSearch";

afterEach(() => {
  resetSearchSettings("local");
  resetSearchSettings("remote");
  localStorage.clear();
});

interface Row {
  transport?: "local" | "hosted";
  mode?: SearchSettings["mode"];
  clientSearchUrl?: string;
  defaultDepth?: "expert" | "research";
  switchOn?: boolean;
  draft?: boolean;
  skipSearch?: boolean;
  model?: string;
  provider?: "ollama" | "vllm" | "local";
  baseUrl?: string;
  team?: boolean;
  researchAllowed?: boolean;
  pin?: "research" | "expert" | null;
  /** What the store holds for the chat (a draft has nothing stored); the pin when not given. */
  storedPin?: "research" | "expert" | null;
}

async function plan(r: Row) {
  const transport = r.transport ?? "hosted";
  const route = transport === "local" ? "local" : "remote";
  patchSearchSettings(route, {
    mode: r.mode ?? (route === "local" ? "client" : "server"),
    clientSearchUrl: r.clientSearchUrl ?? (route === "local" ? "http://127.0.0.1:9100/search" : ""),
    searchExperienceDefault: r.defaultDepth ?? "expert",
  });
  const alerts: string[] = [];
  const drafts = new Set<string>(r.draft ? ["c1"] : []);
  const core = {
    t: (k: string) => k,
    drafts,
    draftSearchOff: new Set<string>(r.draft && r.switchOn === false ? ["c1"] : []),
    draftSearchMode: new Map<string, string>(r.draft && r.pin ? [["c1", r.pin]] : []),
    ext: { researchSearchAllowed: () => r.researchAllowed ?? false, agentTeam: { wanted: () => r.team ?? false } },
    deps: {
      store: {
        getChatSearchExperience: async () => (r.storedPin === undefined ? (r.pin ?? null) : r.storedPin),
        getChatSearchEnabled: async () => r.switchOn ?? true,
      },
      route: { modelProviderFor: () => r.provider ?? "ollama" },
    },
  } as unknown as EngineCore;
  const ctx = {
    transport,
    chatId: "c1",
    baseUrl: r.baseUrl ?? "http://127.0.0.1:11434",
    model: r.model ?? "llama3.2:3b",
    setAlert: (_slot: string, a: { title: string; body: string }) => alerts.push(`${a.title} | ${a.body}`),
  } as unknown as SendContext;
  const job = { skipSearch: r.skipSearch ?? false } as SendJob;
  const p = await new WebSearchStep(core).plan(ctx, job);
  return { on: p.on, tools: p.tools, team: p.team, usable: p.usable, depth: p.depth, chatSwitchOn: p.chatSwitchOn, route: p.route, alerts };
}

interface Planned {
  on: boolean;
  tools: boolean;
  team: boolean;
  usable: boolean;
  depth: string;
  chatSwitchOn: boolean;
  route: string;
  alerts: string[];
}
const remoteOn: Planned = { on: true, tools: true, team: false, usable: true, depth: "expert", chatSwitchOn: true, route: "remote", alerts: [] };
const localOff: Planned = { on: false, tools: false, team: false, usable: false, depth: "expert", chatSwitchOn: true, route: "local", alerts: [] };

describe("every search mode on every route", () => {
  it.each<[string, Row, Partial<Planned>]>([
    ["remote, server mode: search with the tools", {}, {}],
    ["remote, client mode", { mode: "client" }, {}],
    ["remote, search off", { mode: "off" }, { on: false, tools: false, usable: false }],
    ["remote, the chat's switch off", { switchOn: false }, { on: false, tools: false, usable: false, chatSwitchOn: false }],
    ["remote, a send that skips search", { skipSearch: true }, { on: false, tools: false, usable: false }],
    ["remote, an embedding model takes no tools: search before the model", { model: "nomic-embedding-text" }, { tools: false, usable: false }],
    ["remote, a model served under an embedding-named suffix takes the tools", { model: "llama3.2:3b@embedding-lab" }, {}],
    ["remote, no model", { model: "" }, { tools: false, usable: false }],
    ["remote, an agent team: no tools, the team searches", { team: true }, { tools: false, team: true, usable: true }],
    ["remote, research pinned and allowed", { pin: "research", researchAllowed: true }, { depth: "research" }],
    ["remote, research pinned, not allowed", { pin: "research" }, { depth: "expert" }],
    ["remote, research by default and allowed", { defaultDepth: "research", researchAllowed: true }, { depth: "research" }],
    ["remote, research by default, a chat pinned to Standard", { defaultDepth: "research", researchAllowed: true, pin: "expert" }, { depth: "expert" }],
    ["remote, a draft with the switch off", { draft: true, switchOn: false }, { on: false, tools: false, usable: false, chatSwitchOn: false }],
    ["remote, a draft pinned to research", { draft: true, pin: "research", researchAllowed: true, storedPin: null }, { depth: "research" }],
    ["remote, a draft is not read from the store", { draft: true, researchAllowed: true, storedPin: "research" }, { depth: "expert" }],
  ])("%s", async (_n, row, want) => {
    expect(await plan(row)).toEqual({ ...remoteOn, ...want });
  });

  it.each<[string, Row, Partial<Planned>]>([
    ["local, client mode with an address, an Ollama server: search before the model", { transport: "local" }, { on: true }],
    ["local, an OpenAI-compatible server takes the tools", { transport: "local", provider: "vllm", baseUrl: "http://127.0.0.1:8000" }, { on: true, tools: true, usable: true }],
    ["local, client mode without an address: off, with the setup alert", { transport: "local", clientSearchUrl: "  " }, { alerts: ["alert.localSearchNeedsEndpointTitle | alert.localSearchNeedsEndpointBody"] }],
    ["local, search off: no alert", { transport: "local", mode: "off", clientSearchUrl: "" }, {}],
    ["local, the chat's switch off: no alert", { transport: "local", switchOn: false, clientSearchUrl: "" }, { chatSwitchOn: false }],
    ["local, a team is never asked for", { transport: "local", team: true, provider: "vllm", baseUrl: "http://127.0.0.1:8000" }, { on: true, tools: true, usable: true }],
    ["local, research pinned and allowed elsewhere: Standard", { transport: "local", pin: "research", researchAllowed: true }, { on: true }],
  ])("%s", async (_n, row, want) => {
    expect(await plan(row)).toEqual({ ...localOff, ...want });
  });

  /** The plan of a hosted send in the stored chat c1, its depth and switch read from `store`, no extensions. */
  const planStored = (store: { getChatSearchExperience: () => Promise<string | null>; getChatSearchEnabled: () => Promise<boolean> }) => {
    const core = {
      t: (k: string) => k,
      drafts: new Set<string>(),
      draftSearchOff: new Set<string>(),
      draftSearchMode: new Map<string, string>(),
      ext: {},
      deps: { store, route: { modelProviderFor: () => "ollama" } },
    } as unknown as EngineCore;
    const ctx = { transport: "hosted", chatId: "c1", baseUrl: "https://gw", model: "m", setAlert: () => {} } as unknown as SendContext;
    return new WebSearchStep(core).plan(ctx, { skipSearch: false } as SendJob);
  };

  it("a stored chat whose switch cannot be read searches", async () => {
    const p = await planStored({
      getChatSearchExperience: async () => {
        throw new Error("gone");
      },
      getChatSearchEnabled: async () => {
        throw new Error("gone");
      },
    });
    expect(p).toMatchObject({ on: true, tools: true, team: false, depth: "expert", chatSwitchOn: true });
  });

  it("without the search feature's research switch, research is never used", async () => {
    patchSearchSettings("remote", { mode: "server", searchExperienceDefault: "research" });
    expect((await planStored({ getChatSearchExperience: async () => "research", getChatSearchEnabled: async () => true })).depth).toBe("expert");
  });
});
