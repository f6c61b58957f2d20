// The route, the local servers that answer and the chat models they offer, with the chosen chat
// model. The chat provider holds one and publishes its state to the top bar and the pipeline.
import { translate, currentLocale } from "../../i18n/translate";
import { chatModelForRoute, filterHelperModels, setChatModelForRoute } from "../../settings/chatSettings";
import { mergeModelNames, unionModelCatalogs, type ModelEntry } from "../../models/capabilities";
import { refreshLocalInferenceAvailability, type LocalInferenceAvailability } from "../../transport/local/discovery";
import { readLocalChatEndpointId, writeLocalChatEndpointId, type LocalEndpoint } from "../../transport/local/endpoints";
import { listLocalModels, listModelsAcrossEndpoints, type LocalModelEntry, type ModelProvider } from "../../transport/local/models";
import { decideRoute, readConfidentialMode, writeConfidentialMode, type RouteDecision } from "./routeChoice";

export const LOCAL_POLL_MS = 45_000;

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
}

export interface RouteDeps {
  discover?: typeof refreshLocalInferenceAvailability;
  listModels?: typeof listLocalModels;
  listAcross?: typeof listModelsAcrossEndpoints;
  helperModels?: () => HelperModels;
  log?: (level: "info" | "warn" | "error", message: string, detail?: string) => void;
}

type Listener = () => void;

export class RouteController {
  private state: RouteState;
  private listeners = new Set<Listener>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private refreshSeq = 0;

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
      s.localEndpoints.length > 1 && s.localChatEndpointId
        ? (s.localEndpoints.find((e) => e.endpointId === s.localChatEndpointId)?.baseUrl ?? null)
        : null;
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

  start(): void {
    if (this.timer !== null) return;
    void this.refreshLocalInferenceAvailability();
    this.timer = setInterval(() => void this.refreshLocalInferenceAvailability(), LOCAL_POLL_MS);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  async refreshLocalInferenceAvailability(): Promise<void> {
    const discover = this.deps.discover ?? refreshLocalInferenceAvailability;
    let result: Awaited<ReturnType<typeof refreshLocalInferenceAvailability>>;
    try {
      result = await discover();
    } catch (err) {
      this.deps.log?.("warn", "local discovery failed", err instanceof Error ? err.message : String(err));
      result = { endpoints: [], availability: { available: false, baseUrl: null, source: "none" } };
    }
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
    if (changed || before.chatModels.length === 0) await this.refreshChatModels();
  }

  setConfidentialModeEnabled = (on: boolean): void => {
    if (!on && !this.state.localInferenceAvailable) return;
    if (on === this.state.confidentialModeEnabled) return;
    writeConfidentialMode(on);
    this.set({ confidentialModeEnabled: on, chatModel: chatModelForRoute(on ? "confidential" : "local") ?? null });
    void this.refreshChatModels();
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
      this.set({ chatModels: [], localModelEntries: [], chatModel: chatModelForRoute("confidential") ?? null });
      return;
    }
    const helpers = this.deps.helperModels?.() ?? {};
    this.set({ modelsLoading: true });
    try {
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
        const selected = listing.selected;
        writeLocalChatEndpointId(selected?.endpointId ?? null);
        setChatModelForRoute("local", selected?.model ?? null);
        this.set({
          chatModels: listing.models,
          chatModelProvider: listing.modelProvider,
          modelCatalog: listing.modelCatalog,
          localModelEntries: listing.entries,
          localChatEndpointId: selected?.endpointId ?? null,
          chatModel: selected?.model ?? null,
        });
        return;
      }
      const listModels = this.deps.listModels ?? listLocalModels;
      const listing = await listModels(route.baseUrl, undefined, { preferLocalOllama: true, embeddingModel: helpers.embeddingModel ?? null });
      if (seq !== this.refreshSeq) return;
      const models = filterHelperModels(listing.models, helpers.guardModel, helpers.taskModel, helpers.embeddingModel);
      const stored = chatModelForRoute("local");
      const current = this.state.chatModel;
      const chosen =
        (current && models.includes(current) ? current : null) ?? (stored && models.includes(stored) ? stored : null) ?? models[0] ?? null;
      setChatModelForRoute("local", chosen);
      this.set({
        chatModels: models,
        chatModelProvider: listing.modelProvider,
        modelCatalog: unionModelCatalogs([listing.modelCatalog ?? mergeModelNames(listing.models, [])]),
        localModelEntries: [],
        chatModel: chosen,
      });
    } catch (err) {
      if (seq !== this.refreshSeq) return;
      const text = err instanceof Error ? err.message : String(err);
      this.deps.log?.("error", "refreshChatModels failed", text);
      this.set({ chatModels: [], localModelEntries: [], chatModelProvider: "local", chatModel: null, chatApiError: text });
    } finally {
      if (seq === this.refreshSeq) this.set({ modelsLoading: false });
    }
  }
}
