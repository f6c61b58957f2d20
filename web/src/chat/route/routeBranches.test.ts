// The route controller's branches with its parties stubbed: which base a message goes to, which
// model is chosen, answers that come late or out of order, failures of each party, the timers and
// the switch between the two routes; and the route decision and the capability probe on their own.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ServerConfig } from "../../account/identity/serverConfig";
import type { LocalEndpoint } from "../../transport/local/endpoints";
import type { LocalModelEntry, ModelListing, MultiEndpointListing } from "../../transport/local/models";
import type { ModelEntry } from "../../models/capabilities";
import { ChatUnauthorizedError } from "../../account/session/tokens";
import { chatApiBase, decideRoute, readConfidentialMode, writeConfidentialMode, type RouteInputs } from "./routeChoice";
import { probeBrowserCapabilities } from "./capabilityGuard";
import { LOCAL_POLL_MS, REMOTE_CONFIG_MS, RouteController, localCatalog, type RouteDeps } from "./routeController";

const UNAVAILABLE = "Local is selected, but no verified Local endpoint is reachable. Your prompt was not sent. Start or configure your Local server, then try again.";
const A: LocalEndpoint = { endpointId: "ollama-11434", label: "Ollama", baseUrl: "http://127.0.0.1:11434" };
const B: LocalEndpoint = { endpointId: "lmstudio-1234", label: "LM Studio", baseUrl: "http://127.0.0.1:1234" };

afterEach(() => {
  localStorage.clear();
  vi.useRealTimers();
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const found = (endpoints: LocalEndpoint[], baseUrl: string | null = endpoints[0]?.baseUrl ?? null) => ({
  endpoints,
  availability: baseUrl ? { available: true, baseUrl, source: "discovered" as const } : { available: false, baseUrl: null, source: "none" as const },
});

const entry = (ep: LocalEndpoint, model: string, modelProvider: LocalModelEntry["modelProvider"] = "ollama"): LocalModelEntry => ({
  endpointId: ep.endpointId,
  endpointLabel: ep.label,
  baseUrl: ep.baseUrl,
  model,
  modelProvider,
});

function across(entries: LocalModelEntry[], selected: LocalModelEntry | null = entries[0] ?? null, catalog: ModelEntry[] = []): MultiEndpointListing {
  return { models: entries.map((e) => e.model), modelProvider: entries[0]?.modelProvider ?? "local", modelCatalog: catalog, entries, selected };
}

/** A controller on the local route whose parties are the given stubs; every log line is kept. */
function make(deps: RouteDeps & { discovered?: () => ReturnType<typeof found>; confidential?: boolean } = {}) {
  writeConfidentialMode(deps.confidential ?? false);
  const logs: string[] = [];
  const calls = { config: 0, list: [] as string[], enrich: [] as string[] };
  const route = new RouteController({
    loadConfig: async () => {
      calls.config++;
      return { chatHistoryTtlDays: 7 };
    },
    discover: async () => (deps.discovered ?? (() => found([A])))(),
    listModels: async (base) => {
      calls.list.push(base);
      return { models: ["m1", "m2"], modelProvider: "ollama" };
    },
    enrichCatalog: async (o) => {
      calls.enrich.push(o.endpointId ?? "");
      return [...o.catalog];
    },
    helperModels: () => ({}),
    probeCapabilities: async () => true,
    log: (level, message, detail) => logs.push(`${level} ${message}${detail ? `: ${detail}` : ""}`),
    ...deps,
  });
  return { route, logs, calls };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("the route decision", () => {
  const base: RouteInputs = { confidentialModeEnabled: false, localAvailable: true, chosenLocalBaseUrl: null, availabilityBaseUrl: "http://127.0.0.1:11434/" };
  const local = (baseUrl: string) => ({ ok: true, intent: "local", transport: "local", baseUrl, preferLocalOllama: true });
  const none = { ok: false, intent: "local", transport: null, preferLocalOllama: true, reason: "local_inference_unavailable" };
  it.each([
    ["the availability's base, its slashes cut", {}, local("http://127.0.0.1:11434")],
    ["the chosen server's base before the availability's", { chosenLocalBaseUrl: " http://127.0.0.1:1234// " }, local("http://127.0.0.1:1234")],
    ["nothing answers", { localAvailable: false }, none],
    ["nothing answers, though a server was chosen", { localAvailable: false, chosenLocalBaseUrl: "http://127.0.0.1:1234" }, none],
    ["no base", { availabilityBaseUrl: null }, none],
    ["an empty base", { availabilityBaseUrl: "" }, none],
    ["a base that is not local", { availabilityBaseUrl: "https://models.example.com" }, none],
    ["a chosen base that is not local", { chosenLocalBaseUrl: "https://models.example.com" }, none],
  ] as const)("local: %s", (_n, over, want) => {
    expect(decideRoute({ ...base, ...over })).toEqual(want);
  });

  it.each([
    ["the regional base stored at sign-in, trimmed and without its slashes", { "velmora.auth.apiBaseUrl": " https://eu.api.example/v1// " }, "https://eu.api.example/v1"],
    ["a blank regional base gives the configured local base", { "velmora.auth.apiBaseUrl": "  ", "velmora.chatApi.baseUrl": "http://127.0.0.1:8080" }, "http://127.0.0.1:8080"],
    ["the configured local base", { "velmora.chatApi.baseUrl": "http://127.0.0.1:8080" }, "http://127.0.0.1:8080"],
    ["else the build's default", {}, "http://localhost:11434"],
  ])("confidential: %s", (_n, stored, want) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    expect(chatApiBase()).toBe(want);
    expect(decideRoute({ ...base, confidentialModeEnabled: true, localAvailable: false })).toEqual({
      ok: true,
      intent: "confidential",
      transport: "hosted",
      baseUrl: want,
      preferLocalOllama: false,
    });
  });

  it.each([
    [null, true],
    ["1", true],
    ["0", false],
    ["false", true],
    ["", true],
  ])("the stored switch %j reads as %s; writing stores 1 or 0", (stored, on) => {
    if (stored !== null) localStorage.setItem("velmora.confidentialMode", stored);
    expect(readConfidentialMode()).toBe(on);
    writeConfidentialMode(!on);
    expect(localStorage.getItem("velmora.confidentialMode")).toBe(on ? "0" : "1");
    expect(readConfidentialMode()).toBe(!on);
  });
});

describe("the capability probe", () => {
  const realCrypto = globalThis.crypto;
  afterEach(() => {
    Object.defineProperty(globalThis, "crypto", { value: realCrypto, configurable: true });
    delete (globalThis as { indexedDB?: unknown }).indexedDB;
  });

  /** An IndexedDB whose open, transaction and write behave as `mode` says. */
  function fakeIndexedDb(mode: "works" | "openThrows" | "openFails" | "txThrows" | "txFails" | "silent") {
    const deleted: string[] = [];
    const closed: number[] = [];
    const idb = {
      deleteDatabase: (name: string) => void deleted.push(name),
      open: (name: string) => {
        if (mode === "openThrows") throw new Error("blocked");
        const stores: string[] = [];
        const db = {
          createObjectStore: (s: string) => void stores.push(s),
          close: () => void closed.push(1),
          transaction: (store: string, how: string) => {
            if (mode === "txThrows" || !stores.includes(store) || how !== "readwrite") throw new Error("no store");
            const tx: { oncomplete?: () => void; onerror?: () => void; objectStore: (s: string) => { put: (v: unknown, k: string) => void } } = {
              objectStore: () => ({
                put: () => setTimeout(() => (mode === "txFails" ? tx.onerror?.() : tx.oncomplete?.()), 0),
              }),
            };
            return tx;
          },
        };
        const req: { result: typeof db; onupgradeneeded?: () => void; onerror?: () => void; onsuccess?: () => void } = { result: db };
        setTimeout(() => {
          if (mode === "silent") return;
          if (mode === "openFails") return req.onerror?.();
          req.onupgradeneeded?.();
          req.onsuccess?.();
        }, 0);
        void name;
        return req;
      },
    };
    (globalThis as { indexedDB?: unknown }).indexedDB = idb;
    return { deleted, closed };
  }

  it.each([
    ["works", true, 1],
    ["openThrows", false, 0],
    ["openFails", false, 0],
    ["txThrows", false, 1],
    ["txFails", false, 1],
  ] as const)("IndexedDB that %s: %s, and the probe database is deleted", async (mode, ok, closes) => {
    const { deleted, closed } = fakeIndexedDb(mode);
    expect(await probeBrowserCapabilities()).toBe(ok);
    expect(deleted).toEqual(["velmora-capability-probe"]);
    expect(closed).toHaveLength(closes);
  });

  it.each(["openThrows", "openFails"] as const)("an IndexedDB that %s answers at once, not after the five-second limit", async (mode) => {
    vi.useFakeTimers();
    fakeIndexedDb(mode);
    let answer: boolean | null = null;
    void probeBrowserCapabilities().then((ok) => (answer = ok));
    await vi.advanceTimersByTimeAsync(10);
    expect(answer).toBe(false);
  });

  it("an IndexedDB that never answers counts as missing after five seconds", async () => {
    vi.useFakeTimers();
    const { deleted } = fakeIndexedDb("silent");
    const probe = probeBrowserCapabilities();
    await vi.advanceTimersByTimeAsync(4_999);
    expect(deleted).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await probe).toBe(false);
    expect(deleted).toEqual(["velmora-capability-probe"]);
  });

  const noop = (): null => null;
  it.each<[string, unknown]>([
    ["no crypto", undefined],
    ["no random values", { subtle: {} }],
    ["random values that are no function", { getRandomValues: 1, subtle: {} }],
    ["no subtle interface", { getRandomValues: noop }],
    ["a null subtle interface", { getRandomValues: noop, subtle: null }],
    ["a subtle interface that is no object", { getRandomValues: noop, subtle: "x" }],
  ])("Web Crypto with %s: missing, even with a working IndexedDB", async (_n, given) => {
    fakeIndexedDb("works");
    Object.defineProperty(globalThis, "crypto", { value: given, configurable: true });
    expect(await probeBrowserCapabilities()).toBe(false);
  });

  it("Web Crypto with both parts and a working IndexedDB: usable", async () => {
    fakeIndexedDb("works");
    Object.defineProperty(globalThis, "crypto", { value: { getRandomValues: () => null, subtle: {} }, configurable: true });
    expect(await probeBrowserCapabilities()).toBe(true);
  });
});

describe("the state before anything answers", () => {
  it("starts empty, with the stored switch, server and engine", () => {
    localStorage.setItem("velmora.localChatEndpointId", "lmstudio-1234");
    localStorage.setItem("velmora.confidentialEngineId", "e9");
    writeConfidentialMode(false);
    expect(new RouteController().getState()).toEqual({
      confidentialModeEnabled: false,
      localInferenceAvailability: { available: false, baseUrl: null, source: "none" },
      localInferenceAvailable: false,
      localEndpoints: [],
      localModelEntries: [],
      localChatEndpointId: "lmstudio-1234",
      chatModels: [],
      chatModelProvider: "local",
      modelCatalog: [],
      chatModel: null,
      chatApiError: null,
      modelsLoading: false,
      remoteAppConfig: null,
      localFoundNotice: null,
      localMissingNotice: false,
      localRechecking: false,
      confidentialEngines: [],
      confidentialEnginesError: null,
      confidentialEngineId: "e9",
    });
  });

  it("tells its listeners of each change until they leave", () => {
    const route = new RouteController();
    let told = 0;
    const leave = route.subscribe(() => told++);
    route.setChatModel("x");
    expect(told).toBe(1);
    expect(leave()).toBe(true);
    route.setChatModel("y");
    expect(told).toBe(1);
  });

  it.each([
    [" m1 ", "m1", "m1"],
    ["   ", null, undefined],
    [null, null, undefined],
  ])("setChatModel(%j) holds %j and stores it for the route in use", (given, held, stored) => {
    writeConfidentialMode(false);
    const route = new RouteController();
    route.setChatModel(given);
    expect(route.getState().chatModel).toBe(held);
    const slots = JSON.parse(localStorage.getItem("velmora.chat.model.v2") ?? "{}");
    expect(slots.local).toBe(stored);
    expect(slots.confidential).toBeUndefined();
  });

  it("the confidential route's model is stored in its own slot", () => {
    writeConfidentialMode(true);
    const route = new RouteController();
    route.setChatModel("hosted-1");
    expect(JSON.parse(localStorage.getItem("velmora.chat.model.v2") ?? "{}")).toEqual({ confidential: "hosted-1" });
  });

  it.each([
    [" ep-2 ", "ep-2"],
    ["  ", null],
    [null, null],
  ])("setLocalChatEndpointId(%j) holds %j", (given, held) => {
    const route = new RouteController();
    route.setLocalChatEndpointId(given);
    expect(route.getState().localChatEndpointId).toBe(held);
    expect(localStorage.getItem("velmora.localChatEndpointId")).toBe(held);
  });

  it("localCatalog completes vision and tools by name over what a server declared", () => {
    expect(localCatalog(["llava:7b", "plain"], [{ id: "plain", capabilities: ["completion", "tools"] }])).toEqual([
      { id: "llava:7b", capabilities: ["completion", "vision"] },
      { id: "plain", capabilities: ["completion", "tools"] },
    ]);
    expect(localCatalog([])).toEqual([]);
  });
});

describe("which server and model a message uses", () => {
  it.each([
    ["two servers, the second chosen: its base", [A, B], B.endpointId, B.baseUrl],
    ["two servers, a chosen id that is gone: the first that answered", [A, B], "gone", A.baseUrl],
    ["two servers, none chosen: the first that answered", [A, B], null, A.baseUrl],
    ["one server: its base, whatever was chosen", [A], B.endpointId, A.baseUrl],
    ["one server chosen by its id: the base that answered, not the listed one", [{ ...A, baseUrl: "http://127.0.0.1:11999" }], A.endpointId, A.baseUrl],
  ])("%s", async (_n, endpoints, chosen, base) => {
    const { route } = make({
      discovered: () => found(endpoints, A.baseUrl),
      listAcross: async () => across([]),
    });
    await route.refreshLocalInferenceAvailability();
    route.setLocalChatEndpointId(chosen);
    expect(route.resolveInferenceTransportForOperation()).toMatchObject({ ok: true, baseUrl: base });
  });

  it("the vision key: the route's base in lower case, none without a route, the chosen server's with several", async () => {
    const { route } = make({ discovered: () => found([{ ...A, baseUrl: "http://LOCALHOST:11434" }]) });
    expect(route.visionKey()).toBe("");
    await route.refreshLocalInferenceAvailability();
    expect(route.visionKey()).toBe("http://localhost:11434");
  });

  it("the background model and a model's provider", async () => {
    const entries = [entry(A, "shared"), entry(B, "shared", "vllm"), entry(B, "only-b", "vllm")];
    const { route } = make({ discovered: () => found([A, B]), listAcross: async () => across(entries, entries[1]!) });
    await route.refreshLocalInferenceAvailability();
    expect(route.getState()).toMatchObject({ localChatEndpointId: B.endpointId, chatModel: "shared" });
    expect(route.effectiveTaskModel()).toBe("shared");
    // The chosen server's own entry, else any server's, else the listing's provider.
    expect(route.modelProviderFor("shared")).toBe("vllm");
    expect(route.modelProviderFor("only-b")).toBe("vllm");
    route.setLocalChatEndpointId(A.endpointId);
    expect(route.modelProviderFor("shared")).toBe("ollama");
    expect(route.modelProviderFor("only-b")).toBe("vllm");
    expect(route.modelProviderFor("nowhere")).toBe("ollama");
    // A chat model that no entry of the chosen server holds: the chat model itself.
    route.setChatModel("only-b");
    expect(route.effectiveTaskModel()).toBe("only-b");
    route.setChatModel(null);
    expect(route.effectiveTaskModel()).toBe("shared");
  });

  it("the background model on one server: the chat model, else the first listed, else none; on the confidential route the chat model", async () => {
    const { route } = make({ listModels: async () => ({ models: ["m1", "m2"], modelProvider: "vllm" }) });
    expect(route.effectiveTaskModel()).toBe("");
    await route.refreshLocalInferenceAvailability();
    route.setChatModel("m2");
    expect(route.effectiveTaskModel()).toBe("m2");
    route.setChatModel(null);
    expect(route.effectiveTaskModel()).toBe("m1");
    expect(route.modelProviderFor("m1")).toBe("vllm");
    const hosted = new RouteController({ loadConfig: async () => ({ chatHistoryTtlDays: 7 }), loadEngines: async () => [] });
    writeConfidentialMode(true);
    const on = new RouteController({ loadConfig: async () => ({ chatHistoryTtlDays: 7 }), loadEngines: async () => [{ engine_id: "e1", models: ["h1", "h2"] }] });
    expect(on.effectiveTaskModel()).toBe("");
    await on.refreshChatModels();
    on.setChatModel("h2");
    expect(on.effectiveTaskModel()).toBe("h2");
    // No chat model chosen: none, not the first the engine lists.
    on.setChatModel(null);
    expect(on.getState().chatModels).toEqual(["h1", "h2"]);
    expect(on.effectiveTaskModel()).toBe("");
    void hosted;
  });

  it.each([
    ["the current model while the list holds it", "m2", "m1", "m2"],
    ["else the stored model", "gone", "m2", "m2"],
    ["else the first listed", "gone", "gone-too", "m1"],
    ["nothing held or stored: the first listed", null, null, "m1"],
  ])("a fresh list keeps %s", async (_n, current, stored, chosen) => {
    const { route } = make();
    await route.refreshLocalInferenceAvailability();
    route.setChatModel(current);
    localStorage.setItem("velmora.chat.model.v2", JSON.stringify(stored ? { local: stored } : {}));
    await route.refreshChatModels();
    expect(route.getState().chatModel).toBe(chosen);
    expect(JSON.parse(localStorage.getItem("velmora.chat.model.v2")!).local).toBe(chosen);
  });

  it("an empty list chooses nothing", async () => {
    const { route } = make({ listModels: async () => ({ models: [], modelProvider: "ollama" }) });
    await route.refreshLocalInferenceAvailability();
    expect(route.getState()).toMatchObject({ chatModels: [], chatModel: null, modelCatalog: [] });
    expect(localStorage.getItem("velmora.chat.model.v2")).toBe("{}");
  });

  it("helper models leave the list but stay in the catalogue; the helpers given to the listing", async () => {
    let asked: unknown = null;
    const { route } = make({
      helperModels: () => ({ guardModel: "guard-x", taskModel: "task-y", embeddingModel: "embed-z" }),
      listModels: async (_b, _s, options) => {
        asked = options;
        return { models: ["guard-x", "chat-a", "task-y", "embed-z"], modelProvider: "vllm", modelCatalog: [{ id: "chat-a", capabilities: ["completion", "tools"] }] };
      },
    });
    await route.refreshLocalInferenceAvailability();
    expect(asked).toEqual({ preferLocalOllama: true, embeddingModel: "embed-z" });
    expect(route.getState().chatModels).toEqual(["chat-a"]);
    expect(route.getState().chatModelProvider).toBe("vllm");
    expect(route.getState().modelCatalog.map((e) => e.id)).toContain("chat-a");
    expect(route.getState().modelCatalog.find((e) => e.id === "chat-a")?.capabilities).toEqual(["completion", "tools"]);
    expect(route.helperModels()).toEqual({ guardModel: "guard-x", taskModel: "task-y", embeddingModel: "embed-z" });
  });

  it("without its own helper list the remote configuration names the helper models", async () => {
    writeConfidentialMode(false);
    let asked: unknown = null;
    const route = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7, guardModel: "g1", taskModel: " ", embedModel: "e1" }),
      discover: async () => found([A]),
      listModels: async (_b, _s, o) => {
        asked = o;
        return { models: ["g1", "c1", "e1"], modelProvider: "vllm" };
      },
      enrichCatalog: async (o) => [...o.catalog],
    });
    expect(route.helperModels()).toEqual({});
    await route.refreshLocalInferenceAvailability();
    expect(asked).toEqual({ preferLocalOllama: true, embeddingModel: "e1" });
    expect(route.getState().chatModels).toEqual(["c1"]);
    expect(route.helperModels()).toEqual({ guardModel: "g1", taskModel: "google/gemma-4-E4B-it", embeddingModel: "e1" });
  });

  it.each([
    ["ollama", ["http://127.0.0.1:11434"]],
    ["local", ["http://127.0.0.1:11434"]],
    ["vllm", []],
  ] as const)("a single %s server's model details are asked for: %j", async (provider, probed) => {
    const { route, calls } = make({
      discovered: () => found([{ ...A, baseUrl: "http://127.0.0.1:11434" }]),
      listModels: async () => ({ models: ["m1"], modelProvider: provider }),
    });
    await route.refreshLocalInferenceAvailability();
    await tick();
    expect(calls.enrich).toEqual(probed);
  });

  it("several servers: the listing is asked with the helpers, the stored server and the current model; only Ollama servers are probed", async () => {
    let asked: Record<string, unknown> = {};
    const entries = [entry(A, "a1"), entry(B, "b1", "vllm"), entry(B, "b2", "vllm")];
    const probed: Array<{ id: string; catalog: string[]; declared: string[] }> = [];
    localStorage.setItem("velmora.localChatEndpointId", B.endpointId);
    const { route } = make({
      helperModels: () => ({ guardModel: "g", taskModel: null, embeddingModel: "e" }),
      discovered: () => found([A, B, { endpointId: "empty", label: "Empty", baseUrl: "http://127.0.0.1:9" }]),
      listAcross: async (eps, o) => {
        asked = { ...o, eps: eps.map((e) => e.endpointId) };
        return across(entries, entries[2]!, [
          { id: "a1", capabilities: ["completion", "tools"] },
          { id: "b2", capabilities: ["completion", "vision"] },
        ]);
      },
      enrichCatalog: async (o) => {
        probed.push({ id: o.endpointId ?? "", catalog: o.catalog.map((c) => c.id), declared: (o.declaredCatalog ?? []).map((c) => c.id) });
        return [...o.catalog];
      },
    });
    route.setChatModel("b2");
    await route.refreshLocalInferenceAvailability();
    await tick();
    expect(asked).toEqual({ guardModel: "g", taskModel: null, embeddingModel: "e", storedEndpointId: B.endpointId, currentModel: "b2", eps: [A.endpointId, B.endpointId, "empty"] });
    expect(route.getState()).toMatchObject({ localChatEndpointId: B.endpointId, chatModel: "b2", chatModels: ["a1", "b1", "b2"], chatModelProvider: "ollama" });
    expect(route.getState().localModelEntries).toEqual(entries);
    expect(localStorage.getItem("velmora.localChatEndpointId")).toBe(B.endpointId);
    expect(JSON.parse(localStorage.getItem("velmora.chat.model.v2")!).local).toBe("b2");
    // The Ollama server's declared list is not used (it lists names only); the other's is.
    expect(probed).toEqual([{ id: `local:${A.endpointId}`, catalog: ["a1"], declared: [] }]);
    expect(route.getState().modelCatalog).toEqual([
      { id: "a1", capabilities: ["completion"] },
      { id: "b1", capabilities: ["completion"] },
      { id: "b2", capabilities: ["completion", "vision"] },
    ]);
    expect(route.visionKey()).toBe(`local:${B.endpointId}`);
  });

  it("several servers listing nothing: no server, no model, nothing stored", async () => {
    localStorage.setItem("velmora.localChatEndpointId", B.endpointId);
    localStorage.setItem("velmora.chat.model.v2", JSON.stringify({ local: "old" }));
    const { route, calls } = make({ discovered: () => found([A, B]), listAcross: async () => across([], null) });
    await route.refreshLocalInferenceAvailability();
    await tick();
    expect(route.getState()).toMatchObject({ localChatEndpointId: null, chatModel: null, chatModels: [], localModelEntries: [] });
    expect(localStorage.getItem("velmora.localChatEndpointId")).toBeNull();
    expect(localStorage.getItem("velmora.chat.model.v2")).toBe("{}");
    expect(calls.enrich).toEqual([]);
  });
});

describe("answers that come late or out of order", () => {
  it("one server: an older list that comes after a newer one is dropped, and loading ends with the newest", async () => {
    const first = deferred<ModelListing>();
    const lists = [first.promise, Promise.resolve<ModelListing>({ models: ["new"], modelProvider: "ollama" })];
    let asked = 0;
    const { route, calls } = make({
      listModels: async () => {
        asked++;
        return lists.shift()!;
      },
    });
    const discovery = route.refreshLocalInferenceAvailability();
    await vi.waitFor(() => expect(asked).toBe(1));
    expect(route.getState().modelsLoading).toBe(true);
    await route.refreshChatModels();
    expect(route.getState()).toMatchObject({ chatModels: ["new"], chatModel: "new", modelsLoading: false });
    first.resolve({ models: ["old"], modelProvider: "vllm" });
    await discovery;
    await tick();
    expect(route.getState()).toMatchObject({ chatModels: ["new"], chatModel: "new", chatModelProvider: "ollama", modelsLoading: false });
    expect(calls.enrich).toEqual([A.baseUrl]);
  });

  it("one server: loading stays on while a newer list is still coming", async () => {
    const second = deferred<ModelListing>();
    const lists = [Promise.resolve<ModelListing>({ models: ["a"], modelProvider: "ollama" }), second.promise];
    const gate = deferred<void>();
    let n = 0;
    const { route } = make({
      listModels: async () => {
        const mine = lists[n++]!;
        if (n === 1) await gate.promise;
        return mine;
      },
    });
    const older = route.refreshLocalInferenceAvailability();
    await vi.waitFor(() => expect(n).toBe(1));
    const newer = route.refreshChatModels();
    await vi.waitFor(() => expect(n).toBe(2));
    gate.resolve();
    await older;
    expect(route.getState()).toMatchObject({ modelsLoading: true, chatModels: [] });
    second.resolve({ models: ["b"], modelProvider: "ollama" });
    await newer;
    expect(route.getState()).toMatchObject({ modelsLoading: false, chatModels: ["b"] });
  });

  it("one server: an older failure that comes after a newer list leaves the list and logs nothing", async () => {
    const first = deferred<ModelListing>();
    const lists = [first.promise, Promise.resolve<ModelListing>({ models: ["new"], modelProvider: "ollama" })];
    let asked = 0;
    const { route, logs } = make({
      listModels: async () => {
        asked++;
        return lists.shift()!;
      },
    });
    const older = route.refreshLocalInferenceAvailability();
    await vi.waitFor(() => expect(asked).toBe(1));
    await route.refreshChatModels();
    first.reject(new Error("late failure"));
    await older;
    expect(route.getState()).toMatchObject({ chatModels: ["new"], chatApiError: null, modelsLoading: false });
    expect(logs).toEqual([]);
  });

  it("one server: model details that come after a newer refresh began are not published", async () => {
    const held = deferred<ModelEntry[]>();
    let probes = 0;
    const lists: ModelListing[] = [
      { models: ["old"], modelProvider: "ollama" },
      { models: ["new"], modelProvider: "vllm" },
    ];
    const { route } = make({
      listModels: async () => lists.shift()!,
      enrichCatalog: async () => {
        probes++;
        return held.promise;
      },
    });
    await route.refreshLocalInferenceAvailability();
    expect(probes).toBe(1);
    await route.refreshChatModels();
    held.resolve([{ id: "old", capabilities: ["completion", "vision"] }]);
    await tick();
    expect(route.getState().modelCatalog).toEqual([{ id: "new", capabilities: ["completion"] }]);
  });

  it("one server: model details published when no newer refresh began; a failed probe is a warning", async () => {
    const { route, logs } = make({ enrichCatalog: async (o) => o.catalog.map((c) => ({ ...c, capabilities: [...c.capabilities, "vision"] })) });
    await route.refreshLocalInferenceAvailability();
    await vi.waitFor(() => expect(route.getState().modelCatalog[0]?.capabilities).toEqual(["completion", "vision"]));
    const failing = make({
      enrichCatalog: async () => {
        throw new Error("probe down");
      },
    });
    await failing.route.refreshLocalInferenceAvailability();
    await tick();
    expect(failing.logs).toEqual(["warn model capability probe failed: probe down"]);
    expect(failing.route.getState().modelCatalog).toEqual([
      { id: "m1", capabilities: ["completion"] },
      { id: "m2", capabilities: ["completion"] },
    ]);
    expect(logs).toEqual([]);
  });

  it("several servers: an older listing that comes after a newer one is dropped", async () => {
    const first = deferred<MultiEndpointListing>();
    const lists = [first.promise, Promise.resolve(across([entry(B, "new", "vllm")]))];
    let asked = 0;
    const { route } = make({
      discovered: () => found([A, B]),
      listAcross: async () => {
        asked++;
        return lists.shift()!;
      },
    });
    const older = route.refreshLocalInferenceAvailability();
    await vi.waitFor(() => expect(asked).toBe(1));
    await route.refreshChatModels();
    first.resolve(across([entry(A, "old")]));
    await older;
    expect(route.getState()).toMatchObject({ chatModels: ["new"], localChatEndpointId: B.endpointId, chatModel: "new", modelsLoading: false });
    expect(localStorage.getItem("velmora.localChatEndpointId")).toBe(B.endpointId);
  });

  it("several servers: model details of an older refresh are not published", async () => {
    const held = deferred<ModelEntry[]>();
    const lists = [across([entry(A, "old")]), across([entry(A, "new")])];
    let probe = 0;
    const { route } = make({
      discovered: () => found([A, B]),
      listAcross: async () => lists.shift()!,
      enrichCatalog: async (o) => (probe++ === 0 ? held.promise : [...o.catalog]),
    });
    await route.refreshLocalInferenceAvailability();
    await route.refreshChatModels();
    held.resolve([{ id: "old", capabilities: ["completion", "vision"] }]);
    await tick();
    expect(route.getState().modelCatalog.map((e) => e.id)).toEqual(["new"]);
  });

  it("the configuration read that comes after a newer refresh began ends the older one (both routes)", async () => {
    const held = deferred<ServerConfig>();
    let reads = 0;
    let lists = 0;
    let engineLoads = 0;
    writeConfidentialMode(true);
    const route = new RouteController({
      loadConfig: async () => (reads++ === 0 ? held.promise : { chatHistoryTtlDays: 7 }),
      loadEngines: async () => {
        engineLoads++;
        return [{ engine_id: "e1", models: ["h1"] }];
      },
      listModels: async () => {
        lists++;
        return { models: ["m1"], modelProvider: "ollama" };
      },
    });
    const older = route.refreshChatModels();
    await route.refreshChatModels();
    expect(engineLoads).toBe(1);
    held.resolve({ chatHistoryTtlDays: 1 });
    await older;
    expect(engineLoads).toBe(1);
    expect(route.getState()).toMatchObject({ chatModels: ["h1"], chatModelProvider: "velmora", localModelEntries: [] });
    expect(lists).toBe(0);

    // The local road in the same way: the older read's list is never asked for.
    let hold: Promise<ServerConfig> | null = null;
    const { route: local, calls } = make({ loadConfig: async () => (hold ? hold : { chatHistoryTtlDays: 7 }) });
    await local.refreshLocalInferenceAvailability();
    const held2 = deferred<ServerConfig>();
    hold = held2.promise;
    const olderLocal = local.refreshChatModels();
    hold = null;
    const before = calls.list.length;
    await local.refreshChatModels();
    held2.resolve({ chatHistoryTtlDays: 1 });
    await olderLocal;
    expect(calls.list.length - before).toBe(1);
  });

  it("several servers: the multi-server listing that comes after a newer one began does not write the choice", async () => {
    const first = deferred<MultiEndpointListing>();
    const lists = [Promise.resolve(across([entry(A, "a1")])), first.promise, Promise.resolve(across([entry(B, "b1", "vllm")]))];
    let asked = 0;
    const { route } = make({
      discovered: () => found([A, B]),
      listAcross: async () => {
        asked++;
        return lists.shift()!;
      },
    });
    await route.refreshLocalInferenceAvailability();
    const older = route.refreshChatModels();
    await vi.waitFor(() => expect(asked).toBe(2));
    await route.refreshChatModels();
    first.resolve(across([entry(A, "stale")]));
    await older;
    expect(route.getState().chatModel).toBe("b1");
    expect(JSON.parse(localStorage.getItem("velmora.chat.model.v2")!).local).toBe("b1");
  });
});

describe("failures of each party", () => {
  it("discovery that fails: a warning, no server, the unavailable text, no model list asked", async () => {
    const { route, logs, calls } = make({
      discover: async () => {
        throw new Error("bus down");
      },
    });
    await route.refreshLocalInferenceAvailability();
    expect(logs).toEqual(["warn local discovery failed: bus down"]);
    expect(route.getState()).toMatchObject({
      localInferenceAvailable: false,
      localInferenceAvailability: { available: false, baseUrl: null, source: "none" },
      localEndpoints: [],
      chatModels: [],
      localModelEntries: [],
      chatModelProvider: "local",
      chatModel: null,
      chatApiError: UNAVAILABLE,
    });
    expect(calls.list).toEqual([]);
    expect(calls.config).toBe(0);
    expect(route.visionKey()).toBe("");
  });

  it("a discovery that throws a text is logged as that text", async () => {
    const { route, logs } = make({
      discover: async () => {
        throw "no bus";
      },
    });
    await route.refreshLocalInferenceAvailability();
    expect(logs).toEqual(["warn local discovery failed: no bus"]);
  });

  it("a failed configuration read is a warning and keeps the last configuration, else the defaults", async () => {
    let fail = false;
    const logs: string[] = [];
    const route = new RouteController({
      loadConfig: async () => {
        if (fail) throw new Error("gateway down");
        return { chatHistoryTtlDays: 30, guardModel: "g" };
      },
      log: (l, m, d) => logs.push(`${l} ${m}: ${d}`),
    });
    fail = true;
    expect(await route.loadRemoteConfig()).toEqual({ chatHistoryTtlDays: 7 });
    expect(route.getState().remoteAppConfig).toEqual({ chatHistoryTtlDays: 7 });
    fail = false;
    await route.loadRemoteConfig();
    fail = true;
    expect(await route.loadRemoteConfig()).toEqual({ chatHistoryTtlDays: 30, guardModel: "g" });
    expect(logs).toEqual(["warn loadServerConfig failed: gateway down", "warn loadServerConfig failed: gateway down"]);
  });

  it("a failed model list: a warning, everything cleared, its text shown", async () => {
    let fail = false;
    const { route, logs } = make({
      listModels: async () => {
        if (fail) throw new Error("connection refused");
        return { models: ["m1"], modelProvider: "vllm" };
      },
    });
    await route.refreshLocalInferenceAvailability();
    expect(route.getState().chatModels).toEqual(["m1"]);
    fail = true;
    await route.refreshChatModels();
    expect(route.getState()).toMatchObject({ chatModels: [], localModelEntries: [], chatModelProvider: "local", chatModel: null, chatApiError: "connection refused", modelsLoading: false });
    expect(logs).toEqual(["warn refreshChatModels failed: connection refused"]);
  });

  it("a hosted-only refusal while the switch is on is not logged; any other text is", async () => {
    const { route, logs } = make({
      listModels: async () => {
        // The switch is turned on while the local list is on its way.
        writeConfidentialMode(true);
        (route as unknown as { state: { confidentialModeEnabled: boolean } }).state.confidentialModeEnabled = true;
        throw new Error("Hosted chat uses VRIM engines only.");
      },
    });
    await route.refreshLocalInferenceAvailability();
    expect(logs).toEqual([]);
    expect(route.getState().chatApiError).toBe("Hosted chat uses VRIM engines only.");
    const other = make({
      listModels: async () => {
        throw new Error("Hosted chat uses VRIM engines only.");
      },
    });
    await other.route.refreshLocalInferenceAvailability();
    expect(other.logs).toEqual(["warn refreshChatModels failed: Hosted chat uses VRIM engines only."]);
  });

  it("engines: a refused session that could not be signed out keeps the raw text; a chosen pair of an unhealthy engine gives way to the first healthy pair", async () => {
    writeConfidentialMode(true);
    const logs: string[] = [];
    const route = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
      loadEngines: async () => {
        throw new ChatUnauthorizedError();
      },
      signOut: () => false,
      log: (l, m) => logs.push(`${l} ${m}`),
    });
    await route.refreshChatModels();
    expect(route.getState().confidentialEnginesError).toBe(new ChatUnauthorizedError().message);
    expect(logs).toEqual([]);

    const signedOut: string[] = [];
    const out = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
      loadEngines: async () => {
        throw new ChatUnauthorizedError();
      },
      signOut: () => true,
      log: (l, m, d) => signedOut.push(`${l} ${m}: ${d}`),
    });
    await out.refreshChatModels();
    expect(signedOut).toEqual([`warn refreshConfidentialEngines auth cleared: ${new ChatUnauthorizedError().message}`]);

    localStorage.setItem("velmora.confidentialEngineId", "e1");
    localStorage.setItem("velmora.chat.model.v2", JSON.stringify({ confidential: "b" }));
    const chosen = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
      loadEngines: async () => [
        { engine_id: "e1", models: ["a", "b"], healthy: false },
        { engine_id: "e2", models: ["c"] },
      ],
    });
    await chosen.refreshChatModels();
    // Two engines listed: the chosen pair of the unhealthy one gives way to the first healthy pair.
    expect(chosen.getState()).toMatchObject({ confidentialEngineId: "e2", chatModels: ["c"], chatModel: "c" });
    expect(localStorage.getItem("velmora.confidentialEngineId")).toBe("e2");
  });

  it("engines listed with the configuration's helpers when no helper list is given; a text thrown is kept", async () => {
    writeConfidentialMode(true);
    let thrown: unknown = null;
    const route = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7, guardModel: "guard-1" }),
      loadEngines: async () => {
        if (thrown) throw thrown;
        return [{ engine_id: "e1", models: ["chat", "guard-1"] }];
      },
    });
    await route.refreshChatModels();
    expect(route.getState().chatModels).toEqual(["chat"]);
    await route.refreshConfidentialEngines();
    expect(route.getState().confidentialEngines[0]!.models).toEqual(["chat"]);
    route.setConfidentialEngineId("e1");
    expect(route.getState().chatModels).toEqual(["chat"]);
    thrown = "engines gone";
    await route.refreshConfidentialEngines();
    expect(route.getState()).toMatchObject({ confidentialEngines: [], confidentialEnginesError: "engines gone", chatModels: [] });
  });
});

describe("without a log", () => {
  it("every failure is taken quietly", async () => {
    writeConfidentialMode(false);
    const boom = async () => {
      throw new Error("down");
    };
    const route = new RouteController({
      loadConfig: boom,
      discover: boom,
      probeCapabilities: async () => true,
    });
    await route.refreshLocalInferenceAvailability();
    expect(route.getState().remoteAppConfig).toBeNull();
    await route.loadRemoteConfig();
    expect(route.getState().remoteAppConfig).toEqual({ chatHistoryTtlDays: 7 });
    const listing = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
      discover: async () => found([A]),
      listModels: boom,
    });
    await listing.refreshLocalInferenceAvailability();
    expect(listing.getState().chatApiError).toBe("down");
    const probing = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
      discover: async () => found([A]),
      listModels: async () => ({ models: ["m1"], modelProvider: "ollama" }),
      enrichCatalog: boom,
    });
    await probing.refreshLocalInferenceAvailability();
    await tick();
    expect(probing.getState().chatModels).toEqual(["m1"]);
    localStorage.setItem("velmora.taskModel.v2", JSON.stringify({ local: "gone" }));
    await probing.refreshChatModels();
    expect(localStorage.getItem("velmora.taskModel.v2")).toBe("{}");
    expect(probing.getState()).toMatchObject({ chatApiError: null, chatModels: ["m1"] });
  });
});

describe("discovery and the switch", () => {
  it("the model list is asked again only when the servers changed, none was listed, or it is asked for", async () => {
    let result = found([A]);
    let lists = 0;
    const { route } = make({
      discovered: () => result,
      listModels: async () => {
        lists++;
        return { models: ["m1"], modelProvider: "ollama" };
      },
    });
    await route.refreshLocalInferenceAvailability();
    expect(lists).toBe(1);
    await route.refreshLocalInferenceAvailability();
    expect(lists).toBe(1);
    await route.refreshLocalInferenceAvailability({ models: true });
    expect(lists).toBe(2);
    result = found([A], "http://127.0.0.1:11435");
    await route.refreshLocalInferenceAvailability();
    expect(lists).toBe(3);
    result = found([{ ...A, endpointId: "other" }], "http://127.0.0.1:11435");
    await route.refreshLocalInferenceAvailability();
    expect(lists).toBe(4);
  });

  it("a list that came back empty is asked for again at the next discovery", async () => {
    let lists = 0;
    const { route } = make({
      listModels: async () => {
        lists++;
        return { models: [], modelProvider: "ollama" };
      },
    });
    await route.refreshLocalInferenceAvailability();
    await route.refreshLocalInferenceAvailability();
    expect(lists).toBe(2);
  });

  it("a found server is announced only when none answered before", async () => {
    let result = found([A]);
    const { route } = make({ discovered: () => result });
    await route.refreshLocalInferenceAvailability();
    expect(route.getState().localFoundNotice).toEqual({ label: "Ollama", url: A.baseUrl });
    route.dismissLocalFoundNotice();
    expect(route.getState().localFoundNotice).toBeNull();
    localStorage.removeItem("velmora.localInference.discoverySeen");
    result = found([A, B]);
    await route.refreshLocalInferenceAvailability();
    expect(route.getState().localFoundNotice).toBeNull();
    result = { endpoints: [], availability: { available: true, baseUrl: A.baseUrl, source: "discovered" } } as never;
    const empty = make({ discovered: () => result });
    await empty.route.refreshLocalInferenceAvailability();
    expect(empty.route.getState().localFoundNotice).toBeNull();
  });

  it.each([
    ["confidential", true],
    ["local", false],
  ] as const)("dismissing the found notice with %s takes that route", async (choice, on) => {
    const { route } = make({ loadEngines: async () => [] });
    await route.refreshLocalInferenceAvailability();
    route.dismissLocalFoundNotice(choice);
    expect(route.getState().confidentialModeEnabled).toBe(on);
    expect(localStorage.getItem("velmora.localInference.discoverySeen")).toBe("1");
  });

  it("the missing-server notice: dismissed by hand, cleared by a switch once a server answers, and a recheck already running is not doubled", async () => {
    writeConfidentialMode(true);
    let result = found([]);
    let discoveries = 0;
    const route = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
      loadEngines: async () => [],
      discover: async () => {
        discoveries++;
        return result;
      },
      listModels: async () => ({ models: ["m1"], modelProvider: "vllm" }),
    });
    route.setConfidentialModeEnabled(false);
    expect(route.getState()).toMatchObject({ localMissingNotice: true, localRechecking: true });
    route.setConfidentialModeEnabled(false);
    expect(discoveries).toBe(1);
    // Chosen again while the look ran: one more look after it (it found nothing), never two at once.
    await vi.waitFor(() => expect(route.getState().localRechecking).toBe(false));
    expect(discoveries).toBe(2);
    route.dismissLocalMissingNotice();
    expect(route.getState().localMissingNotice).toBe(false);
    // A server answers; the notice shown again is cleared by the next switch.
    route.setConfidentialModeEnabled(false);
    await vi.waitFor(() => expect(route.getState().localRechecking).toBe(false));
    result = found([A]);
    await route.refreshLocalInferenceAvailability();
    expect(route.getState()).toMatchObject({ confidentialModeEnabled: false, localMissingNotice: false });
    route.dismissLocalMissingNotice();
    (route as unknown as { state: { localMissingNotice: boolean } }).state.localMissingNotice = true;
    route.setConfidentialModeEnabled(false);
    expect(route.getState().localMissingNotice).toBe(false);
  });

  it("a server found while the notice shows and the local route is already on only clears the notice", async () => {
    let result = found([]);
    const { route, calls } = make({ discovered: () => result });
    await route.refreshLocalInferenceAvailability();
    route.setConfidentialModeEnabled(false);
    await vi.waitFor(() => expect(route.getState().localRechecking).toBe(false));
    expect(route.getState().localMissingNotice).toBe(true);
    result = found([A]);
    await route.refreshLocalInferenceAvailability();
    expect(route.getState()).toMatchObject({ localMissingNotice: false, confidentialModeEnabled: false, chatModels: ["m1", "m2"] });
    expect(calls.list).toEqual([A.baseUrl]);
  });

  it("a recheck lists the models again though nothing changed", async () => {
    const { route, calls } = make();
    await route.refreshLocalInferenceAvailability();
    await route.refreshLocalInferenceAvailability();
    expect(calls.list).toHaveLength(1);
    await route.recheckLocalServers();
    expect(calls.list).toHaveLength(2);
  });

  it("a recheck that fails still ends its spinner", async () => {
    const { route } = make({
      discover: async () => found([A]),
      listModels: async () => {
        throw new Error("x");
      },
      log: () => {
        throw new Error("log down");
      },
    });
    await expect(route.recheckLocalServers()).rejects.toThrow("log down");
    expect(route.getState().localRechecking).toBe(false);
  });

  it("switching routes stores the switch, takes the route's own model and lists again; the same choice again does nothing", async () => {
    localStorage.setItem("velmora.chat.model.v2", JSON.stringify({ local: "m2", confidential: "h1" }));
    const { route, calls } = make({ loadEngines: async () => [{ engine_id: "e1", models: ["h1", "h2"] }] });
    await route.refreshLocalInferenceAvailability();
    expect(route.getState().chatModel).toBe("m2");
    const reads = calls.config;
    route.setConfidentialModeEnabled(false);
    await tick();
    expect(calls.config).toBe(reads);
    route.setConfidentialModeEnabled(true);
    expect(localStorage.getItem("velmora.confidentialMode")).toBe("1");
    expect(route.getState()).toMatchObject({ confidentialModeEnabled: true, chatModel: "h1" });
    await vi.waitFor(() => expect(route.getState().chatModels).toEqual(["h1", "h2"]));
    expect(route.getState().chatModelProvider).toBe("velmora");
    route.setConfidentialModeEnabled(false);
    expect(route.getState()).toMatchObject({ confidentialModeEnabled: false, chatModel: "m2" });
    expect(localStorage.getItem("velmora.confidentialMode")).toBe("0");
    localStorage.setItem("velmora.chat.model.v2", "{}");
    route.setConfidentialModeEnabled(true);
    expect(route.getState().chatModel).toBeNull();
  });

  it("without Web Crypto the switch is refused only while a local server answers", async () => {
    const { route } = make({ probeCapabilities: async () => false, discovered: () => found([]), loadEngines: async () => [] });
    route.start();
    try {
      await tick();
      await tick();
      route.setConfidentialModeEnabled(true);
      // No local server: the confidential route is the only one, so it is taken.
      expect(route.getState().confidentialModeEnabled).toBe(true);
    } finally {
      route.stop();
    }
    const probeFails = make({
      probeCapabilities: async () => {
        throw new Error("probe threw");
      },
    });
    probeFails.route.start();
    try {
      await vi.waitFor(() => expect(probeFails.route.getState().localInferenceAvailable).toBe(true));
      await tick();
      probeFails.route.setConfidentialModeEnabled(true);
      expect(probeFails.route.getState().confidentialModeEnabled).toBe(false);
    } finally {
      probeFails.route.stop();
    }
  });

  it("with the capabilities there, confidential mode found on at start stays on when a server answers", async () => {
    writeConfidentialMode(true);
    const route = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
      loadEngines: async () => [],
      probeCapabilities: async () => true,
      discover: async () => found([A]),
    });
    route.start();
    try {
      await vi.waitFor(() => expect(route.getState().localInferenceAvailable).toBe(true));
      await tick();
      expect(route.getState().confidentialModeEnabled).toBe(true);
    } finally {
      route.stop();
    }
  });
});

describe("looks for servers that overlap", () => {
  type Answer = "none" | "A";
  const answerOf = (a: Answer) => (a === "A" ? found([A]) : found([]));

  /** A controller whose looks answer when the test says, numbered in the order they began. */
  function overlapping(confidential: boolean) {
    const looks: Array<ReturnType<typeof deferred<ReturnType<typeof found>>>> = [];
    const made = make({
      confidential,
      loadEngines: async () => [],
      discover: () => {
        const look = deferred<ReturnType<typeof found>>();
        looks.push(look);
        return look.promise;
      },
    });
    const answer = async (n: number, a: Answer) => {
      looks[n]!.resolve(answerOf(a));
      for (let i = 0; i < 5; i++) await tick();
    };
    return { ...made, looks, answer };
  }

  it.each<[string, "look" | "recheck", Answer, Answer, "older first" | "newer first", { available: boolean; lists: number }]>([
    ["a newer look's server, then an older look's nothing", "look", "none", "A", "newer first", { available: true, lists: 1 }],
    ["a newer look's nothing (the server stopped), then an older look's server", "look", "A", "none", "newer first", { available: false, lists: 0 }],
    ["in the order they began", "look", "none", "A", "older first", { available: true, lists: 1 }],
    ["the same server twice, the older answer last", "look", "A", "A", "newer first", { available: true, lists: 1 }],
    [
      "an older recheck's answer after a newer look's: the list is read again as the recheck asked",
      "recheck",
      "none",
      "A",
      "newer first",
      { available: true, lists: 2 },
    ],
  ])("two looks at once, %s: the newer look's answer stands", async (_n, olderKind, older, newer, order, want) => {
    const { route, answer, calls, looks } = overlapping(false);
    const first = olderKind === "look" ? route.refreshLocalInferenceAvailability() : route.recheckLocalServers();
    const second = route.refreshLocalInferenceAvailability();
    expect(looks).toHaveLength(2);
    if (order === "older first") {
      await answer(0, older);
      await answer(1, newer);
    } else {
      await answer(1, newer);
      await answer(0, older);
    }
    await Promise.all([first, second]);
    expect(route.getState()).toMatchObject({
      localInferenceAvailable: want.available,
      localEndpoints: want.available ? [A] : [],
      chatModels: want.available ? ["m1", "m2"] : [],
      chatApiError: want.available ? null : UNAVAILABLE,
      localRechecking: false,
    });
    expect(route.resolveInferenceTransportForOperation().ok).toBe(want.available);
    expect(calls.list).toHaveLength(want.lists);
  });

  type Step = "look" | "recheck" | "local" | "confidential" | [number, Answer];
  it.each<[string, Step[], { confidentialModeEnabled: boolean; localMissingNotice: boolean; localInferenceAvailable: boolean }, number]>([
    [
      "the start-up look still running finds a server",
      ["look", "local", [0, "A"], [1, "A"]],
      { confidentialModeEnabled: false, localMissingNotice: false, localInferenceAvailable: true },
      2,
    ],
    [
      "a recheck begun before the server started finds nothing: one more look follows and finds it",
      ["recheck", "local", [0, "none"], [1, "A"]],
      { confidentialModeEnabled: false, localMissingNotice: false, localInferenceAvailable: true },
      2,
    ],
    [
      "Local chosen twice while a recheck runs: one more look only",
      ["recheck", "local", "local", [0, "none"], [1, "A"]],
      { confidentialModeEnabled: false, localMissingNotice: false, localInferenceAvailable: true },
      2,
    ],
    [
      "the look after the recheck finds nothing either: the notice stays, no third look",
      ["recheck", "local", [0, "none"], [1, "none"]],
      { confidentialModeEnabled: true, localMissingNotice: true, localInferenceAvailable: false },
      2,
    ],
    [
      "a recheck running when Local is chosen finds a server: no more looks",
      ["recheck", "local", [0, "A"]],
      { confidentialModeEnabled: false, localMissingNotice: false, localInferenceAvailable: true },
      1,
    ],
    [
      "the newer look finds the server, then the older start-up look answers nothing",
      ["look", "local", [1, "A"], [0, "none"]],
      { confidentialModeEnabled: false, localMissingNotice: false, localInferenceAvailable: true },
      2,
    ],
    [
      "Confidential chosen again before the answer: the server found switches nothing",
      ["local", "confidential", [0, "A"]],
      { confidentialModeEnabled: true, localMissingNotice: false, localInferenceAvailable: true },
      1,
    ],
    [
      "nothing answers: the switch and the notice stay",
      ["local", [0, "none"]],
      { confidentialModeEnabled: true, localMissingNotice: true, localInferenceAvailable: false },
      1,
    ],
    [
      "the ↻ pressed while the look that Local began runs, neither finds one: each recheck ends after its own look",
      ["local", "recheck", [0, "none"], [1, "none"]],
      { confidentialModeEnabled: true, localMissingNotice: true, localInferenceAvailable: false },
      2,
    ],
    [
      "the same, the ↻'s look answering first",
      ["local", "recheck", [1, "none"], [0, "none"]],
      { confidentialModeEnabled: true, localMissingNotice: true, localInferenceAvailable: false },
      2,
    ],
  ])("Local chosen while no server answered, %s", async (_n, steps, want, lookCount) => {
    const { route, answer, looks } = overlapping(true);
    const running: Promise<void>[] = [];
    for (const step of steps) {
      if (step === "look") running.push(route.refreshLocalInferenceAvailability());
      else if (step === "recheck") running.push(route.recheckLocalServers());
      else if (step === "local") route.setConfidentialModeEnabled(false);
      else if (step === "confidential") route.setConfidentialModeEnabled(true);
      else await answer(...step);
    }
    // Counted before the wait: a look too many would never be answered.
    expect(looks).toHaveLength(lookCount);
    await Promise.all(running);
    expect(route.getState()).toMatchObject({ ...want, localRechecking: false });
    expect(localStorage.getItem("velmora.confidentialMode")).toBe(want.confidentialModeEnabled ? "1" : "0");
  });

  it("two rechecks at once: the spinner shows until both end", async () => {
    const { route, answer } = overlapping(false);
    const both = [route.recheckLocalServers(), route.recheckLocalServers()];
    await answer(0, "A");
    expect(route.getState().localRechecking).toBe(true);
    await answer(1, "A");
    await Promise.all(both);
    expect(route.getState().localRechecking).toBe(false);
  });
});

describe("the timers", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it("discovery every 45 seconds from one start however often started; nothing after stop", async () => {
    let discoveries = 0;
    const { route } = make({
      discover: async () => {
        discoveries++;
        return found([A]);
      },
    });
    route.start();
    route.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(discoveries).toBe(1);
    await vi.advanceTimersByTimeAsync(LOCAL_POLL_MS - 1);
    expect(discoveries).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(discoveries).toBe(2);
    route.stop();
    await vi.advanceTimersByTimeAsync(LOCAL_POLL_MS * 3);
    expect(discoveries).toBe(2);
    // Started again after a stop: polls again.
    route.start();
    await vi.advanceTimersByTimeAsync(LOCAL_POLL_MS);
    expect(discoveries).toBe(4);
    route.stop();
  });

  it("the configuration every 30 minutes while visible, and on becoming visible once 30 minutes passed", async () => {
    let hidden = false;
    const spy = vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (hidden ? "hidden" : "visible"));
    const { route, calls } = make({ listModels: async () => ({ models: ["m"], modelProvider: "vllm" }) });
    route.start();
    try {
      await vi.advanceTimersByTimeAsync(0);
      const start = calls.config;
      await vi.advanceTimersByTimeAsync(REMOTE_CONFIG_MS);
      expect(calls.config).toBe(start + 1);
      hidden = true;
      await vi.advanceTimersByTimeAsync(REMOTE_CONFIG_MS);
      expect(calls.config).toBe(start + 1);
      document.dispatchEvent(new Event("visibilitychange"));
      await vi.advanceTimersByTimeAsync(0);
      expect(calls.config).toBe(start + 1);
      hidden = false;
      document.dispatchEvent(new Event("visibilitychange"));
      await vi.advanceTimersByTimeAsync(0);
      expect(calls.config).toBe(start + 2);
      // Just read: becoming visible again does not read it again.
      document.dispatchEvent(new Event("visibilitychange"));
      await vi.advanceTimersByTimeAsync(REMOTE_CONFIG_MS - 1);
      document.dispatchEvent(new Event("visibilitychange"));
      await vi.advanceTimersByTimeAsync(0);
      expect(calls.config).toBe(start + 2);
      route.stop();
      await vi.advanceTimersByTimeAsync(REMOTE_CONFIG_MS * 2);
      document.dispatchEvent(new Event("visibilitychange"));
      await vi.advanceTimersByTimeAsync(0);
      expect(calls.config).toBe(start + 2);
    } finally {
      route.stop();
      spy.mockRestore();
    }
  });
});
