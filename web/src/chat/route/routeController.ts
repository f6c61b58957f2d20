// The route, the local servers that answer and the chat models they offer, with the chosen chat
// model. The chat provider holds one and publishes its state to the top bar and the pipeline.
import { translate, currentLocale } from "../../i18n/translate";
import {
  chatModelForRoute,
  effectiveTaskModelId,
  filterHelperModels,
  resolveTaskModelOverride,
  setChatModelForRoute,
  setTaskModelOverride,
  taskModelOverride,
} from "../../settings/chatSettings";
import { loadServerConfig, type ServerConfig } from "../../account/identity/serverConfig";
import { isUnauthorizedError } from "../../account/session/tokens";
import { applyQualityIncidentConfig } from "../../transport/guards/qualityIncident";
import { safeLocalSet } from "../../settings/storage";
import { probeBrowserCapabilities } from "./capabilityGuard";
import { addToolsByName, addVisionByName, mergeModelNames, unionModelCatalogs, type ModelEntry } from "../../models/capabilities";
import { enrichCatalogWithProbe } from "../../transport/local/modelDetails";
import { refreshLocalInferenceAvailability, type LocalInferenceAvailability } from "../../transport/local/discovery";
import { readLocalChatEndpointId, writeLocalChatEndpointId, type LocalEndpoint } from "../../transport/local/endpoints";
import { listLocalModels, listModelsAcrossEndpoints, type LocalModelEntry, type ModelProvider } from "../../transport/local/models";
import { decideRoute, readConfidentialMode, writeConfidentialMode, type RouteDecision } from "./routeChoice";
import {
  engineChatModels,
  loadConfidentialEngines,
  pickModel,
  readConfidentialEngineId,
  soleHealthyEngineId,
  chooseEnginePair,
  writeConfidentialEngineId,
  type ConfidentialEngine,
} from "../../confidential/engines";

export const LOCAL_POLL_MS = 45_000;
/** The remote configuration is read again after this long (while the window is visible). */
export const REMOTE_CONFIG_MS = 30 * 60_000;
const DISCOVERY_SEEN_KEY = "velmora.localInference.discoverySeen";

export interface HelperModels {
  guardModel?: string | null;
  taskModel?: string | null;
  embeddingModel?: string | null;
}

export interface RouteState {
  confidentialModeEnabled: boolean;
  localInferenceAvailability: LocalInferenceAvailability;
  localInferenceAvailable: boolean;
  localEndpoints: LocalEndpoint[];
  localModelEntries: LocalModelEntry[];
  localChatEndpointId: string | null;
  chatModels: string[];
  chatModelProvider: ModelProvider;
  modelCatalog: ModelEntry[];
  chatModel: string | null;
  chatApiError: string | null;
  modelsLoading: boolean;
  /** The gateway's remote configuration, once read. */
  remoteAppConfig: ServerConfig | null;
  /** A local server was just found (shown once per device until the discovery sheet exists). */
  localFoundNotice: { label: string; url: string } | null;
  /** Local was chosen while no local server answered; a retry checks again at once. */
  localMissingNotice: boolean;
  /** A discovery run started from the screen is going on. */
  localRechecking: boolean;
  /** The gateway's confidential engines (empty until loaded, or when loading failed). */
  confidentialEngines: ConfidentialEngine[];
  /** Why the engine list could not be loaded. */
  confidentialEnginesError: string | null;
  /** The chosen engine of the confidential route. */
  confidentialEngineId: string | null;
}

export interface RouteDeps {
  discover?: typeof refreshLocalInferenceAvailability;
  listModels?: typeof listLocalModels;
  listAcross?: typeof listModelsAcrossEndpoints;
  /** Completes "vision" from a server's model details (Ollama's "/api/show"). */
  enrichCatalog?: typeof enrichCatalogWithProbe;
  /** Helper models to keep out of the chat lists; by default those of the remote configuration. */
  helperModels?: () => HelperModels;
  loadConfig?: () => Promise<ServerConfig>;
  /** Whether the web view offers Web Crypto and IndexedDB (checked once, at start). */
  probeCapabilities?: () => Promise<boolean>;
  /** The gateway's engine list (the confidential route's model source). */
  loadEngines?: () => Promise<ConfidentialEngine[]>;
  /** Signs out a user whose session the gateway refused even after a refresh; false when nobody was signed in. */
  signOut?: () => boolean;
  log?: (level: "info" | "warn" | "error", message: string, detail?: string) => void;
}

type Listener = () => void;

/** A server's catalogue as the chat list shows it: its ids with what it declared, vision and tools by name. */
export function localCatalog(models: readonly string[], declared: readonly ModelEntry[] = [], embeddingModel?: string | null): ModelEntry[] {
  return addToolsByName(addVisionByName(mergeModelNames(models, declared, embeddingModel), declared));
}

const documentHidden = (): boolean => typeof document !== "undefined" && document.visibilityState === "hidden";

/** Servers whose model details can say whether a model sees images (Ollama, and unnamed servers that may be one). */
const probedProviders: ReadonlySet<ModelProvider> = new Set(["ollama", "local"]);

export class RouteController {
  private state: RouteState;
  private listeners = new Set<Listener>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private configTimer: ReturnType<typeof setInterval> | null = null;
  private configLoadedAt = 0;
  /** The web view lacks what the confidential route needs: confidential mode is kept off. */
  private capabilitiesMissing = false;
  private refreshSeq = 0;
  /** Looks for local servers begun, and the newest one whose answer is published. */
  private lookSeq = 0;
  private lookShown = 0;
  /** Rechecks under way (the spinner shows while any is). */
  private rechecks = 0;
  /** Local was chosen while a recheck that began before the choice was under way: one more look follows it. */
  private lookAgain = false;

  constructor(private readonly deps: RouteDeps = {}) {
    this.state = {
      confidentialModeEnabled: readConfidentialMode(),
      localInferenceAvailability: { available: false, baseUrl: null, source: "none" },
      localInferenceAvailable: false,
      localEndpoints: [],
      localModelEntries: [],
      localChatEndpointId: readLocalChatEndpointId(),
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
      confidentialEngineId: readConfidentialEngineId(),
    };
  }

  getState = (): RouteState => this.state;

  subscribe = (fn: Listener): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private set(patch: Partial<RouteState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }

  /** The route decision asked before every message and background job. */
  resolveInferenceTransportForOperation = (): RouteDecision => {
    const s = this.state;
    const chosen =
      s.localEndpoints.length > 1 && s.localChatEndpointId ? (s.localEndpoints.find((e) => e.endpointId === s.localChatEndpointId)?.baseUrl ?? null) : null;
    return decideRoute({
      confidentialModeEnabled: s.confidentialModeEnabled,
      localAvailable: s.localInferenceAvailability.available,
      chosenLocalBaseUrl: chosen,
      availabilityBaseUrl: s.localInferenceAvailability.baseUrl,
    });
  };

  /** The background model: the chosen entry's model on several servers, else the chat model, else the first listed. */
  effectiveTaskModel = (): string => {
    const s = this.state;
    if (s.confidentialModeEnabled) return s.chatModel ?? "";
    if (s.localModelEntries.length > 0) {
      const entry = s.localModelEntries.find((e) => e.endpointId === s.localChatEndpointId && e.model === s.chatModel);
      if (entry) return entry.model;
    }
    return s.chatModel ?? s.chatModels[0] ?? "";
  };

  /** The provider of the chosen model: that of the chosen server's entry, else any entry, else the listing's. */
  modelProviderFor(model: string): ModelProvider {
    const s = this.state;
    const own = s.localModelEntries.find((e) => e.endpointId === s.localChatEndpointId && e.model === model);
    const any = s.localModelEntries.find((e) => e.model === model);
    return own?.modelProvider ?? any?.modelProvider ?? s.chatModelProvider;
  }

  /**
   * The key under which a model's refusal of images is learned and its probed capabilities are
   * cached: with several local servers "local:" and the chosen server's id (or "default" when none
   * is chosen), else the route's base in lower case.
   */
  visionKey = (): string => {
    const s = this.state;
    if (s.localEndpoints.length > 1) return s.localChatEndpointId ? `local:${s.localChatEndpointId}` : "default";
    const route = this.resolveInferenceTransportForOperation();
    return route.ok ? route.baseUrl.toLowerCase() : "";
  };

  start(): void {
    if (this.timer !== null) return;
    void (this.deps.probeCapabilities ?? probeBrowserCapabilities)()
      .catch(() => false)
      .then((ok) => {
        this.capabilitiesMissing = !ok;
        this.keepConfidentialOffWhenUnsupported();
      });
    void this.refreshLocalInferenceAvailability();
    this.timer = setInterval(() => void this.refreshLocalInferenceAvailability(), LOCAL_POLL_MS);
    this.configTimer = setInterval(() => {
      if (!documentHidden()) void this.loadRemoteConfig();
    }, REMOTE_CONFIG_MS);
    if (typeof document !== "undefined") document.addEventListener("visibilitychange", this.onVisible);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    if (this.configTimer !== null) clearInterval(this.configTimer);
    this.timer = null;
    this.configTimer = null;
    if (typeof document !== "undefined") document.removeEventListener("visibilitychange", this.onVisible);
  }

  private onVisible = (): void => {
    if (!documentHidden() && Date.now() - this.configLoadedAt >= REMOTE_CONFIG_MS) void this.loadRemoteConfig();
  };

  /** Reads the gateway's remote configuration (never fails: a failed read gives the defaults). */
  async loadRemoteConfig(): Promise<ServerConfig> {
    const load = this.deps.loadConfig ?? loadServerConfig;
    let cfg: ServerConfig;
    try {
      cfg = await load();
    } catch (err) {
      this.deps.log?.("warn", "loadServerConfig failed", err instanceof Error ? err.message : String(err));
      cfg = this.state.remoteAppConfig ?? { chatHistoryTtlDays: 7 };
    }
    this.configLoadedAt = Date.now();
    // The stream guard posts repetition stops to the address this configuration names (or none).
    applyQualityIncidentConfig(cfg);
    this.set({ remoteAppConfig: cfg });
    return cfg;
  }

  private helpers(cfg: ServerConfig): HelperModels {
    if (this.deps.helperModels) return this.deps.helperModels();
    return { guardModel: cfg.guardModel ?? null, taskModel: effectiveTaskModelId(cfg.taskModel), embeddingModel: cfg.embedModel ?? null };
  }

  /** A chosen background model that a fresh, non-empty list no longer holds is dropped (and logged). */
  private checkTaskModelOverride(listed: readonly string[], cfg: ServerConfig): void {
    const override = taskModelOverride("local");
    const { nextOverride, notice } = resolveTaskModelOverride("local", override, listed, cfg.taskModel ?? null);
    if (nextOverride === override) return;
    setTaskModelOverride("local", nextOverride ?? null);
    this.deps.log?.("warn", "task model unavailable", notice);
  }

  /** The ↻ button and the retry of the missing-server notice: look for local servers now. */
  recheckLocalServers = async (): Promise<void> => {
    this.rechecks++;
    this.set({ localRechecking: true });
    try {
      do {
        this.lookAgain = false;
        await this.refreshLocalInferenceAvailability({ models: true });
        // Local chosen meanwhile: this look's servers were asked before the choice, so when it
        // found none, they are asked once more (one started since is taken).
      } while (this.lookAgain && this.state.localMissingNotice);
    } finally {
      this.lookAgain = false;
      this.rechecks--;
      if (this.rechecks === 0) this.set({ localRechecking: false });
    }
  };

  dismissLocalFoundNotice = (choice?: "local" | "confidential"): void => {
    safeLocalSet(DISCOVERY_SEEN_KEY, "1");
    this.set({ localFoundNotice: null });
    if (choice) this.setConfidentialModeEnabled(choice === "confidential");
  };

  dismissLocalMissingNotice = (): void => {
    this.set({ localMissingNotice: false });
  };

  async refreshLocalInferenceAvailability(options: { models?: boolean } = {}): Promise<void> {
    const discover = this.deps.discover ?? refreshLocalInferenceAvailability;
    const look = ++this.lookSeq;
    let result: Awaited<ReturnType<typeof refreshLocalInferenceAvailability>>;
    try {
      result = await discover();
    } catch (err) {
      this.deps.log?.("warn", "local discovery failed", err instanceof Error ? err.message : String(err));
      result = { endpoints: [], availability: { available: false, baseUrl: null, source: "none" } };
    }
    // A look that began before the one whose answer is shown asked the servers earlier: its
    // answer is older and is dropped (a list asked for is still read again).
    if (look < this.lookShown) {
      if (options.models) await this.refreshChatModels();
      return;
    }
    this.lookShown = look;
    const before = this.state;
    const changed =
      before.localInferenceAvailability.available !== result.availability.available ||
      before.localInferenceAvailability.baseUrl !== result.availability.baseUrl ||
      before.localEndpoints.map((e) => e.endpointId).join() !== result.endpoints.map((e) => e.endpointId).join();
    this.set({
      localInferenceAvailability: result.availability,
      localInferenceAvailable: result.availability.available,
      localEndpoints: result.endpoints,
    });
    if (!before.localInferenceAvailability.available && result.availability.available) this.localServerFound(result.endpoints);
    // Local was asked for while nothing answered: now that a server does, it is used.
    if (result.availability.available && this.state.localMissingNotice) {
      this.set({ localMissingNotice: false });
      if (this.state.confidentialModeEnabled) {
        this.setConfidentialModeEnabled(false);
        return;
      }
    }
    if (this.capabilitiesMissing && this.state.confidentialModeEnabled && this.state.localInferenceAvailable) {
      this.keepConfidentialOffWhenUnsupported();
      return;
    }
    if (changed || before.chatModels.length === 0 || options.models) await this.refreshChatModels();
  }

  /** Without Web Crypto or IndexedDB, confidential mode is turned off whenever it is on (and a local server answers). */
  private keepConfidentialOffWhenUnsupported(): void {
    if (this.capabilitiesMissing && this.state.confidentialModeEnabled && this.state.localInferenceAvailable) this.setConfidentialModeEnabled(false);
  }

  /** The first time a local server answers on this device, the user is told (once). */
  private localServerFound(endpoints: readonly LocalEndpoint[]): void {
    // Storage that cannot be read counts as seen: better no notice than one on every start.
    let seen: string | null;
    try {
      seen = window.localStorage.getItem(DISCOVERY_SEEN_KEY);
    } catch {
      seen = "1";
    }
    const first = endpoints[0];
    if (seen === "1" || !first) return;
    this.set({ localFoundNotice: { label: first.label, url: first.baseUrl } });
  }

  setConfidentialModeEnabled = (on: boolean): void => {
    if (!on && !this.state.localInferenceAvailable) {
      // Not silently refused: the user is told no local server answered, and the servers are
      // asked now rather than at the next poll (one started since is taken at once).
      this.set({ localMissingNotice: true });
      if (this.rechecks === 0) void this.recheckLocalServers();
      else this.lookAgain = true;
      return;
    }
    if (this.state.localMissingNotice) this.set({ localMissingNotice: false });
    if (on === this.state.confidentialModeEnabled) return;
    if (on && this.capabilitiesMissing && this.state.localInferenceAvailable) return;
    writeConfidentialMode(on);
    this.set({ confidentialModeEnabled: on, chatModel: chatModelForRoute(on ? "confidential" : "local") ?? null });
    void this.refreshChatModels();
  };

  /** Loads the engine list and derives the chosen engine's chat models. */
  refreshConfidentialEngines = async (cfg?: ServerConfig): Promise<void> => {
    const load = this.deps.loadEngines ?? (() => loadConfidentialEngines());
    const config = cfg ?? this.state.remoteAppConfig ?? undefined;
    try {
      // Every engine lists only its chat models: guard, task and embedding models are never offered.
      const helpers = this.engineHelpers(config);
      const engines = (await load()).map((e) => ({ ...e, models: engineChatModels([e], e.engine_id, helpers) }));
      this.set({ confidentialEngines: engines, confidentialEnginesError: null });
      if (engines.length > 1) {
        // Several engines: the chosen (engine, model) pair when a healthy engine offers it, else
        // the first pair by engine id and model, stored.
        const model = this.state.chatModel ?? chatModelForRoute("confidential") ?? null;
        const pair = chooseEnginePair(engines, this.state.confidentialEngineId, model);
        if (pair && (pair.engine !== this.state.confidentialEngineId || pair.model !== model)) {
          writeConfidentialEngineId(pair.engine);
          setChatModelForRoute("confidential", pair.model);
          this.set({ confidentialEngineId: pair.engine, chatModel: pair.model });
        }
      } else {
        // With no engine chosen yet, the only engine is taken.
        const sole = this.state.confidentialEngineId ? null : soleHealthyEngineId(engines);
        if (sole) {
          writeConfidentialEngineId(sole);
          this.set({ confidentialEngineId: sole });
        }
      }
    } catch (err) {
      let message = err instanceof Error ? err.message : String(err);
      if (isUnauthorizedError(err) && this.deps.signOut?.()) {
        this.deps.log?.("warn", "refreshConfidentialEngines auth cleared", message);
        message = translate(currentLocale(), "confidential.enginesSessionExpired");
      }
      this.set({ confidentialEngines: [], confidentialEnginesError: message });
    }
    this.applyEngineModels(config);
  };

  /** The helper models kept out of the chat lists (guard, task and embedding model). */
  helperModels(): HelperModels {
    return this.engineHelpers(this.state.remoteAppConfig ?? undefined);
  }

  private engineHelpers(cfg?: ServerConfig): HelperModels {
    return cfg ? this.helpers(cfg) : (this.deps.helperModels?.() ?? {});
  }

  private applyEngineModels(cfg?: ServerConfig): void {
    const models = engineChatModels(this.state.confidentialEngines, this.state.confidentialEngineId, this.engineHelpers(cfg));
    const current = this.state.chatModel ?? chatModelForRoute("confidential") ?? null;
    const chosen = pickModel(current, models);
    // The model taken in place of one the engine no longer lists is stored as the choice.
    if (chosen && chosen !== current && this.state.confidentialModeEnabled) setChatModelForRoute("confidential", chosen);
    this.set({ chatModels: models, chatModel: chosen });
  }

  /** Chooses the confidential engine (an empty choice clears it) and lists its models. */
  setConfidentialEngineId = (id: string | null): void => {
    writeConfidentialEngineId(id);
    this.set({ confidentialEngineId: readConfidentialEngineId() });
    this.applyEngineModels(this.state.remoteAppConfig ?? undefined);
  };

  setChatModel = (model: string | null): void => {
    setChatModelForRoute(this.state.confidentialModeEnabled ? "confidential" : "local", model);
    this.set({ chatModel: model && model.trim() ? model.trim() : null });
  };

  setLocalChatEndpointId = (id: string | null): void => {
    writeLocalChatEndpointId(id);
    this.set({ localChatEndpointId: id && id.trim() ? id.trim() : null });
  };

  /** Chooses one (server, model) entry when several servers are listed. */
  chooseLocalEntry = (endpointId: string, model: string): void => {
    this.setLocalChatEndpointId(endpointId);
    this.setChatModel(model);
  };

  /**
   * Asks the servers' model details which models see images (24-hour cache per server and model)
   * and publishes the completed catalogue, unless a newer refresh has started meanwhile.
   */
  private async completeCatalog(
    seq: number,
    listed: readonly ModelEntry[],
    servers: ReadonlyArray<{ baseUrl: string; endpointId: string; catalog: readonly ModelEntry[]; declared: readonly ModelEntry[] }>,
  ): Promise<void> {
    if (servers.length === 0) return;
    const enrich = this.deps.enrichCatalog ?? enrichCatalogWithProbe;
    try {
      const done = await Promise.all(
        servers.map((s) => enrich({ catalog: s.catalog, declaredCatalog: s.declared, ollamaBaseUrl: s.baseUrl, endpointId: s.endpointId })),
      );
      if (seq !== this.refreshSeq) return;
      this.set({ modelCatalog: unionModelCatalogs([listed, ...done]) });
    } catch (err) {
      this.deps.log?.("warn", "model capability probe failed", err instanceof Error ? err.message : String(err));
    }
  }

  async refreshChatModels(): Promise<void> {
    const seq = ++this.refreshSeq;
    const t = (key: string) => translate(currentLocale(), key);
    const route = this.resolveInferenceTransportForOperation();
    this.set({ chatApiError: null });
    if (!route.ok) {
      this.set({ chatModels: [], localModelEntries: [], chatModelProvider: "local", chatModel: null, chatApiError: t("localInference.unavailable.body") });
      return;
    }
    if (route.transport !== "local") {
      // The hosted engines supply the models of the confidential route.
      this.set({ localModelEntries: [], chatModelProvider: "velmora" });
      const cfg = await this.loadRemoteConfig();
      if (seq !== this.refreshSeq) return;
      await this.refreshConfidentialEngines(cfg);
      return;
    }
    this.set({ modelsLoading: true });
    try {
      const cfg = await this.loadRemoteConfig();
      if (seq !== this.refreshSeq) return;
      const helpers = this.helpers(cfg);
      const endpoints = this.state.localEndpoints;
      if (endpoints.length > 1) {
        const listAcross = this.deps.listAcross ?? listModelsAcrossEndpoints;
        const listing = await listAcross(endpoints, {
          guardModel: helpers.guardModel ?? null,
          taskModel: helpers.taskModel ?? null,
          embeddingModel: helpers.embeddingModel ?? null,
          storedEndpointId: this.state.localChatEndpointId,
          currentModel: this.state.chatModel ?? chatModelForRoute("local") ?? null,
        });
        if (seq !== this.refreshSeq) return;
        // A server and model the user picked while the lists were on their way stay picked.
        const picked = listing.entries.find((e) => e.endpointId === this.state.localChatEndpointId && e.model === this.state.chatModel);
        const selected = picked ?? listing.selected;
        writeLocalChatEndpointId(selected?.endpointId ?? null);
        setChatModelForRoute("local", selected?.model ?? null);
        // Ollama lists only names; the other servers' lists are their declared catalogues.
        const perServer = endpoints
          .map((ep) => {
            const mine = listing.entries.filter((e) => e.endpointId === ep.endpointId);
            const provider = mine[0]?.modelProvider;
            const declared = provider === "ollama" ? [] : listing.modelCatalog.filter((c) => mine.some((e) => e.model === c.id));
            return {
              ep,
              provider,
              declared,
              catalog: localCatalog(
                mine.map((e) => e.model),
                declared,
                helpers.embeddingModel,
              ),
            };
          })
          .filter((s) => s.catalog.length > 0);
        const catalog = unionModelCatalogs(perServer.map((s) => s.catalog));
        this.checkTaskModelOverride(
          listing.entries.map((e) => e.model),
          cfg,
        );
        this.set({
          chatModels: listing.models,
          chatModelProvider: listing.modelProvider,
          modelCatalog: catalog,
          localModelEntries: listing.entries,
          localChatEndpointId: selected?.endpointId ?? null,
          chatModel: selected?.model ?? null,
        });
        void this.completeCatalog(
          seq,
          catalog,
          perServer
            .filter((s) => s.provider === "ollama")
            .map((s) => ({ baseUrl: s.ep.baseUrl, endpointId: `local:${s.ep.endpointId}`, catalog: s.catalog, declared: s.declared })),
        );
        return;
      }
      const listModels = this.deps.listModels ?? listLocalModels;
      const listing = await listModels(route.baseUrl, undefined, { preferLocalOllama: true, embeddingModel: helpers.embeddingModel ?? null });
      if (seq !== this.refreshSeq) return;
      const models = filterHelperModels(listing.models, helpers.guardModel, helpers.taskModel, helpers.embeddingModel);
      const stored = chatModelForRoute("local");
      const current = this.state.chatModel;
      const chosen = (current && models.includes(current) ? current : null) ?? (stored && models.includes(stored) ? stored : null) ?? models[0] ?? null;
      setChatModelForRoute("local", chosen);
      this.checkTaskModelOverride(listing.models, cfg);
      const declared = listing.modelCatalog ?? [];
      const catalog = localCatalog(listing.models, declared, helpers.embeddingModel);
      this.set({
        chatModels: models,
        chatModelProvider: listing.modelProvider,
        modelCatalog: catalog,
        localModelEntries: [],
        chatModel: chosen,
      });
      if (probedProviders.has(listing.modelProvider)) {
        void this.completeCatalog(seq, catalog, [{ baseUrl: route.baseUrl, endpointId: route.baseUrl.toLowerCase(), catalog, declared }]);
      }
    } catch (err) {
      if (seq !== this.refreshSeq) return;
      const text = err instanceof Error ? err.message : String(err);
      if (!(this.state.confidentialModeEnabled && text.includes("VRIM engines only"))) this.deps.log?.("warn", "refreshChatModels failed", text);
      this.set({ chatModels: [], localModelEntries: [], chatModelProvider: "local", chatModel: null, chatApiError: text });
    } finally {
      if (seq === this.refreshSeq) this.set({ modelsLoading: false });
    }
  }
}
