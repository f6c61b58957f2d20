// The chat page's provider: one chat engine (stored chats, drafts, the send pipeline) and one
// route controller (local servers, models, the confidential switch), published to the screens
// through `useChat` and, for the open chat's messages alone, `useChatTranscript`.
import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useAuth } from "../../account/session/AuthProvider";
import { isDesktopRuntime } from "../../bridge/runtime";
import { logDiagnostic } from "../../diagnostics/diagnosticsLog";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, EmptyState, Notice, Spinner } from "../../ui";
import { folderChoiceFailureText } from "../folderChoice";
import { effectiveStreamIdleTimeout } from "../../settings/chatSettings";
import { completeLocalTaskModel, streamLocalChat } from "../../transport/local/chatStream";
import { ChatEngine, type ChatState, type EngineDeps, type RoutePort } from "../pipeline/chatEngine";
import type { FolderChange, SendExtensions } from "../pipeline/types";
import { chatApiBase } from "../route/routeChoice";
import { RouteController, type RouteDeps, type RouteState } from "../route/routeController";
import { createChatStore, type ChatMessage, type ChatStore } from "../store/chatStore";
import { useConfidentialTrustGate, type TrustGateValue } from "../../trust/useTrustGate";
import type { EngineListEntry } from "../../trust/gate";
import { trustPorts } from "../../trust/ports";
import { visionSupport } from "../../models/capabilities";
import { confidentialSendExtension } from "./confidentialSeam";
import { guardPolicyFrom } from "../guard/guardClient";
import { guardSendExtensions } from "../guard/guardSeam";
import { searchPermissionExtensions } from "../search";
import { defaultSharedContextStore } from "../sharedContext/packs";
import { sharedContextSendExtension } from "../sharedContext/sharedContextSeam";
import { agentTeamSendExtension } from "../teams/teamSeam";
import { teamsStore } from "../teams/teamsStore";
import { AgentTeamQuotaClient } from "../teams/quota";
import { envelopeKeyId, isConfidentialCryptoAvailable, loadConfidentialCryptoPort } from "../../confidential/cryptoPort";
import { completeHostedTaskModelViaVrim, hostedTaskModelReady, setTaskModelConfidentialDeps } from "../../confidential/taskModel";
import { setHostedTaskModel } from "../../transport/local/chatStream";
import type { HelpRoute, HelpSheetProps } from "../../help/HelpSheet";
import { lazySheet } from "../../ui/lazyPart";
import { metricsAddresses, postQueryMetric, postSkillAttachMetric, queryMetricRecord, skillAttachRecord } from "../metrics";
import type { HelpRequest } from "../slashCommands";
import { requestSettings } from "../settingsRequest";
import { ScheduledTasksClient } from "../../scheduled/scheduledClient";
import { syncScheduledTasks } from "../../scheduled/scheduledSync";
import { askConfirm, showAlert } from "../../ui";
import { AttachmentController, picksFromClipboard } from "../../vault/attachmentController";
import { desktopMarkdownVolume, VaultIngestStore, type IngestRef, type VaultPick } from "../../vault/ingestStore";
import { VaultAccessContext, type VaultAccess } from "../../vault/vaultAccess";
import { extractLinkedDocument } from "../../vault/linkExtraction";

/** The help sheet and the manual it answers from load the first time it opens. */
const HelpSheet = lazySheet<HelpSheetProps>(
  "help",
  () => import("../../help/HelpSheet").then((m) => m.HelpSheet),
  (p) => p.open,
  (p) => p.onOpenChange(false),
);

/** How often the open chat's scheduled runs are brought in from the gateway. */
export const SCHEDULED_SYNC_INTERVAL_MS = 60_000;
const scheduledTasksApi = new ScheduledTasksClient();
const teamsQuota = new AgentTeamQuotaClient();

/** How long after the window regains focus (or becomes visible) the chat list reloads. */
export const FOCUS_REFRESH_DELAY_MS = 250;

export interface ChatContextValue extends ChatState, RouteState, TrustGateValue {
  chatStorage: ChatStore;
  engine: ChatEngine;
  webHistoryTtlDays: number;
  isCapacitorNative: boolean;
  isConfidentialModeForcedOn: boolean;
  /** The chat API base the model list's tooltip names. */
  chatApiBaseUrl: string;
  expertSearchAllowed: boolean;
  researchSearchAllowed: boolean;
  effectiveTaskModel: string;

  sendUserMessage: ChatEngine["sendUserMessage"];
  stopGeneration: ChatEngine["stopGeneration"];
  regenerateAssistantMessage: ChatEngine["regenerateAssistantMessage"];
  continueAssistantMessage: ChatEngine["continueAssistantMessage"];
  removeAssistantMessage: ChatEngine["removeAssistantMessage"];
  removeConversationRound: ChatEngine["removeConversationRound"];
  updateQueuedUserMessage: ChatEngine["updateQueuedUserMessage"];
  removeQueuedUserMessage: ChatEngine["removeQueuedUserMessage"];
  moveQueuedUserMessage: ChatEngine["moveQueuedUserMessage"];

  createChat: () => string;
  selectChat: (id: string) => void;
  startNewChatInFolder: (path: readonly string[]) => void;
  toggleNewChatTargetCategoryPath: (path: readonly string[]) => void;
  removeChat: (id: string) => Promise<boolean>;
  removeChats: (ids: readonly string[]) => Promise<{ deleted: number; failed: number }>;
  renameChat: (id: string, title: string) => Promise<boolean>;
  refreshSessions: () => Promise<void>;
  chooseDesktopChatFolder: () => Promise<boolean>;
  getChatMessages: (id: string) => Promise<ChatMessage[]>;
  reloadActiveTranscript: () => Promise<void>;

  setChatCategoryPath: ChatEngine["setChatCategoryPath"];
  moveChatToFolder: ChatEngine["moveChatToFolder"];
  moveFolderToFolder: ChatEngine["moveFolderToFolder"];
  renameFolder: ChatEngine["renameFolder"];
  ensureScheduleHubChat: ChatEngine["ensureScheduleHubChat"];
  addEmptyFolder: ChatEngine["addEmptyFolder"];
  forgetFolder: ChatEngine["forgetFolder"];
  runAutoOrganizeChats: ChatEngine["runAutoOrganizeChats"];
  suggestCategoryRefinementForActiveChat: ChatEngine["suggestCategoryRefinementForActiveChat"];
  applyCategoryRefinementSuggestion: ChatEngine["applyCategoryRefinementSuggestion"];
  clearCategoryRefinementSuggestion: ChatEngine["clearCategoryRefinementSuggestion"];
  dismissCategoryRefineReminder: ChatEngine["dismissCategoryRefineReminder"];
  stopAutoOrganize: ChatEngine["stopAutoOrganize"];

  prefillComposer: ChatEngine["prefillComposer"];
  registerComposerFocusHandler: ChatEngine["registerComposerFocusHandler"];
  registerComposerPrefillHandler: ChatEngine["registerComposerPrefillHandler"];
  registerComposerClearHandler: ChatEngine["registerComposerClearHandler"];
  registerTranscriptPinHandler: ChatEngine["registerTranscriptPinHandler"];
  pinTranscriptToBottom: ChatEngine["pinTranscriptToBottom"];

  dismissSendAlert: () => void;
  dismissSearchFailureAlert: () => void;
  dismissUrlFetchFailureAlert: () => void;
  dismissAgentTeamsFailureAlert: () => void;
  dismissLocalInferenceUnavailableAlert: () => void;
  useConfidentialInsteadAfterLocalUnavailable: () => void;
  resumeInterruptedSendWithLocalInference: () => Promise<boolean>;

  setThreadSearchEnabled: (on: boolean) => Promise<void>;
  setThreadSearchExperience: ChatEngine["setThreadSearchExperience"];
  /** The research prompts offered (remote configuration) and the open chat's choice among them. */
  researchPromptCatalog: ReturnType<ChatEngine["researchPromptCatalog"]>;
  setResearchPromptId: ChatEngine["setResearchPromptId"];

  resolveInferenceTransportForOperation: RouteController["resolveInferenceTransportForOperation"];
  setConfidentialModeEnabled: (on: boolean) => void;
  setChatModel: (model: string | null) => void;
  setLocalChatEndpointId: (id: string | null) => void;
  chooseLocalEntry: (endpointId: string, model: string) => void;
  /** Chooses the confidential engine and one of its models. */
  chooseEngineModel: (engineId: string, model: string) => void;
  /** Chooses the confidential engine alone (an empty choice clears it). */
  setConfidentialEngineId: (id: string | null) => void;
  /** Loads the gateway's engine list again. */
  refreshConfidentialEngines: () => Promise<void>;
  refreshChatModels: () => Promise<void>;
  refreshLocalInferenceAvailability: () => Promise<void>;
  /** Looks for local servers at once (the refresh button, the retry of the missing-server notice). */
  recheckLocalServers: () => Promise<void>;
  dismissLocalFoundNotice: (choice?: "local" | "confidential") => void;
  dismissLocalMissingNotice: () => void;
  /** The open chat's repetition-stop count (0 unless its model is of the affected family). */
  activeThreadCollapseCount: number;
  threadQualityBannerDismissed: boolean;
  dismissThreadQualityBanner: () => void;
  regenerateLastRepetitionAssistant: () => Promise<void>;
  summarizeAndContinueThread: () => Promise<void>;
  /** Opens the help sheet (quick reference, or an answer to a question). */
  openHelpSheet: (request: { mode: "quick" } | { mode: "ask"; question: string }) => void;
  /**
   * Gets the confidential route ready for a new user: the engine list, the engine (the only one
   * when none is chosen), its trust, the crypto port. Off when confidential mode is off.
   */
  bootstrapHostedConfidentialSession: (opts?: { onRetryStatus?: (text: string) => void }) => Promise<{ ok: true } | { ok: false; message: string }>;
  /** Opens the settings sheet at the hosted engine choice. */
  openConfidentialSettings: () => void;

  /** Attachments: on the desktop once the data folder is ready. */
  vaultAttachmentsEnabled: boolean;
  attachVaultFilesToComposer: () => Promise<void>;
  attachVaultPicksToComposer: (picks: readonly VaultPick[]) => Promise<void>;
  /** The pictures of a paste, staged like picked files. */
  attachClipboardImages: (data: Pick<DataTransfer, "files" | "items">) => Promise<void>;
  attachTeamVaultToComposer: (ref: IngestRef) => Promise<void>;
  uploadTeamVaultReferences: () => Promise<IngestRef[]>;
  listTeamVaultReferences: () => Promise<IngestRef[]>;
  removePendingAttachment: (fileId: string) => void;
  clearPendingAttachments: () => void;
}

const ChatContext = createContext<ChatContextValue | null>(null);
const TranscriptContext = createContext<{ activeMessages: ChatMessage[] } | null>(null);

export interface ChatProviderProps {
  children: ReactNode;
  /** Replaces parts of the engine's wiring (tests, and the features that fill the seams). */
  engineDeps?: Partial<EngineDeps>;
  routeDeps?: RouteDeps;
  extensions?: SendExtensions;
  /** Start local discovery and its 45-second poll (on by default). */
  pollLocalServers?: boolean;
}

function routePort(route: RouteController): RoutePort {
  return {
    resolveInferenceTransportForOperation: route.resolveInferenceTransportForOperation,
    chatModel: () => route.getState().chatModel,
    chatModels: () => route.getState().chatModels,
    chatApiError: () => route.getState().chatApiError,
    confidentialModeEnabled: () => route.getState().confidentialModeEnabled,
    modelProviderFor: (m) => route.modelProviderFor(m),
    effectiveTaskModel: route.effectiveTaskModel,
    visionKey: () => route.visionKey(),
  };
}

export function ChatProvider({ children, engineDeps, routeDeps, extensions, pollLocalServers = true }: ChatProviderProps) {
  const auth = useAuth();
  const { locale, t } = useLocale();
  const signedIn = useRef(auth.signedIn);
  signedIn.current = auth.signedIn;
  const localeRef = useRef(locale);
  localeRef.current = locale;
  const translate = useRef(t);
  translate.current = t;

  // The help sheet lives here, opened by the composer, the top bar and sent "/help" texts.
  const [help, setHelp] = useState<HelpRequest | null>(null);
  const openHelp = useRef<(request: HelpRequest) => void>(() => {});
  openHelp.current = (request) => {
    if (extensions?.openHelpSheet) extensions.openHelpSheet(request);
    else setHelp(request);
  };

  // One engine and one route controller for the provider's life.
  const core = useRef<{ engine: ChatEngine; route: RouteController; store: ChatStore; vault: AttachmentController; vaultStore: () => VaultIngestStore | null } | null>(null);
  const trustRef = useRef<TrustGateValue | null>(null);
  if (core.current === null) {
    const log = (level: "info" | "warn" | "error", message: string, detail?: string) => logDiagnostic(level, message, detail);
    const route = new RouteController({ log, ...routeDeps });
    const store = engineDeps?.store ?? createChatStore("desktop");
    const engineRef: { current: ChatEngine | null } = { current: null };
    // Attachments go into the data folder through its confined file commands.
    let vaultStoreInstance: VaultIngestStore | null = null;
    const vaultStore = () =>
      isDesktopRuntime() && engineRef.current?.getState().desktopStorageGate === "ready"
        ? (vaultStoreInstance ??= new VaultIngestStore(desktopMarkdownVolume(), { log: (m, d) => log("warn", m, d) }))
        : null;
    const vault = new AttachmentController({
      store: vaultStore,
      pending: () => engineRef.current?.getState().pendingAttachments ?? [],
      setPending: (list) => engineRef.current?.setPendingAttachments(list),
      isSending: () => !!engineRef.current?.getState().isSending,
      status: () => engineRef.current?.getState().sendStatus ?? null,
      setStatus: (text) => engineRef.current?.setIdleStatus(text),
      targetChat: async () => {
        const e = engineRef.current;
        if (!e) return null;
        const id = e.getState().activeId ?? e.createChat();
        return e.isDraft(id) ? e.persistDraftChat(id) : id;
      },
      notify: (title, body) => void showAlert(title, body),
      log,
      t: (key, values) => translate.current(key, values),
    });
    const engine = new ChatEngine({
      store,
      route: routePort(route),
      isDesktop: isDesktopRuntime(),
      streamLocalChat,
      completeTaskModel: completeLocalTaskModel,
      idleTimeoutMs: effectiveStreamIdleTimeout,
      log,
      locale: () => localeRef.current,
      isSignedIn: () => signedIn.current,
      ...engineDeps,
      extensions: {
        // The confidential route for the chosen engine, unless the caller brings its own.
        confidential: confidentialSendExtension({
          engineId: () => route.getState().confidentialEngineId,
          apiBase: () => trustPorts().deployment.gatewayBase(),
          ensureTrust: async (engineId) => {
            const gate = trustRef.current;
            if (!gate) return { ok: false, message: t("confidential.trustRequiredHint") };
            return gate.ensureConfidentialTrust(engineId);
          },
          translate: (key, values) => t(key, values),
        }),
        openHelpSheet: (request) => openHelp.current(request),
        // Metrics records, only while the remote configuration switches them on.
        recordQueryMetrics: (chatId) => {
          const to = metricsAddresses(route.getState().remoteAppConfig);
          if (!to) return;
          void store
            .listSummaries()
            .then((list) => postQueryMetric(to.query, queryMetricRecord(list.find((s) => s.id === chatId))))
            .catch(() => {});
        },
        recordSkillAttachMetric: (skill) => {
          const to = metricsAddresses(route.getState().remoteAppConfig);
          if (to) postSkillAttachMetric(to.skillAttach, skillAttachRecord(skill));
        },
        // Research depth, as the latest remote configuration and the sign-in allow it.
        ...searchPermissionExtensions({ config: () => route.getState().remoteAppConfig, signedIn: () => signedIn.current }),
        // The content guard, as the latest remote configuration sets it.
        ...guardSendExtensions({ policy: () => guardPolicyFrom(route.getState().remoteAppConfig), locale: () => localeRef.current }),
        // The shared context of the chat's folders, on the desktop where the data folder is.
        ...(isDesktopRuntime()
          ? {
              sharedContext: sharedContextSendExtension({
                store: defaultSharedContextStore(),
                categoryPathOf: (id) => engineRef.current?.getState().summaries.find((c) => c.id === id)?.categoryPath ?? [],
                translate: (key, values) => translate.current(key, values),
              }),
              remapSharedContext: (change: FolderChange) =>
                change.kind === "move"
                  ? defaultSharedContextStore().remapAfterFolderMove(change.source, change.target)
                  : defaultSharedContextStore().remapAfterRename(change.source, change.newName),
            }
          : {}),
        attachmentIngestChain: vault.ingestChain,
        // The files behind a message's links are read like attachments.
        extractLinkedDocument,
        linkVisionAllowed: (ctx) => visionSupport({ endpointId: route.visionKey(), modelId: ctx.model, catalog: route.getState().modelCatalog }).support === "yes",
        attachmentsBlock: (ctx) =>
          vault.attachmentsBlock(ctx, {
            endpointId: () => route.visionKey(),
            chatModel: () => ctx.model,
            catalog: () => route.getState().modelCatalog,
            confidential: () => ctx.transport === "hosted",
            setChatModel: (m) => route.setChatModel(m),
            ask: (message) =>
              askConfirm({ title: translate.current("common.appName"), message, confirmLabel: translate.current("common.confirm"), cancelLabel: translate.current("common.cancel") }),
          }),
        // Agent teams over the confidential route of the chosen engine.
        agentTeam: agentTeamSendExtension({
          enabled: () => route.getState().remoteAppConfig?.agentTeamsEnabled === true,
          maxWorkers: () => route.getState().remoteAppConfig?.agentTeamsMaxWorkersPro ?? 4,
          channel: async (ctx) => {
            const engineId = route.getState().confidentialEngineId;
            if (!engineId || !isConfidentialCryptoAvailable()) return null;
            const [crypto, { confidentialTeamChannel }] = await Promise.all([loadConfidentialCryptoPort(), import("../teams/confidentialChannel")]);
            return confidentialTeamChannel({ apiBase: trustPorts().deployment.gatewayBase(), engineId, model: ctx.model, crypto });
          },
          researchTools: (ctx) =>
            import("../teams/researchTools").then((m) =>
              m.researchToolsFor(
                ctx,
                (id) => store.getChatSearchEnabled(id),
                () => engineRef.current?.getState().threadSearchExperience ?? "expert",
              ),
            ),
          // The query address, only while metrics are on and it is https (the run record goes beside it).
          metricsIngestUrl: () => metricsAddresses(route.getState().remoteAppConfig)?.query ?? null,
          store: teamsStore,
          translate: (key, values) => translate.current(key, values),
          locale: () => localeRef.current,
          log,
        }),
        ...extensions,
      },
    });
    engineRef.current = engine;
    core.current = { engine, route, store, vault, vaultStore };
  }
  const { engine, route, store, vault, vaultStore } = core.current;

  const chatState = useSyncExternalStore(engine.subscribe, engine.getState);
  const routeState = useSyncExternalStore(route.subscribe, route.getState);
  const transcript = useSyncExternalStore(engine.subscribeTranscript, engine.getTranscript);
  // The trust gate of confidential sends (the engine choice of the confidential route names its engine).
  const trust = useConfidentialTrustGate({
    confidentialMode: routeState.confidentialModeEnabled,
    engineId: routeState.confidentialEngineId,
    translate: t,
    engines: {
      current: () => route.getState().confidentialEngines as EngineListEntry[],
      refresh: async () => {
        await route.refreshConfidentialEngines();
        return route.getState().confidentialEngines as EngineListEntry[];
      },
    },
  });
  trustRef.current = trust;

  // The background task model runs over the confidential route for the chosen engine while its
  // verified trust is current; otherwise the slot stays empty.
  const taskEngineId = routeState.confidentialModeEnabled ? routeState.confidentialEngineId : null;
  const taskEngineVerified = !!taskEngineId && trust.isConfidentialEngineVerified(taskEngineId);
  const taskEngineModels = routeState.chatModels;
  useEffect(() => {
    if (!taskEngineId || !taskEngineVerified || !isConfidentialCryptoAvailable()) {
      setTaskModelConfidentialDeps(null);
      return;
    }
    let live = true;
    setHostedTaskModel((opts) => completeHostedTaskModelViaVrim(opts));
    void loadConfidentialCryptoPort().then(
      (crypto) => {
        if (live)
          setTaskModelConfidentialDeps({
            apiBase: trustPorts().deployment.gatewayBase(),
            engineId: taskEngineId,
            tlsClientCertSha256: "",
            kid: envelopeKeyId(),
            crypto,
            engineModels: taskEngineModels,
          });
      },
      () => setTaskModelConfidentialDeps(null),
    );
    return () => {
      live = false;
      setTaskModelConfidentialDeps(null);
    };
  }, [taskEngineId, taskEngineVerified, taskEngineModels]);

  // Agent teams: the quota is read once signed in with teams enabled; the local route switches the
  // session's team choice off.
  const teamsEnabled = routeState.remoteAppConfig?.agentTeamsEnabled === true;
  useEffect(() => {
    if (!auth.signedIn || !teamsEnabled) return;
    void teamsQuota.readQuota().then((q) => teamsStore.mergeQuota(q));
  }, [auth.signedIn, teamsEnabled]);
  useEffect(() => {
    if (!routeState.confidentialModeEnabled && teamsStore.getState().sessionOn) teamsStore.setSessionOn(false);
  }, [routeState.confidentialModeEnabled]);

  // Storage gate, then local discovery.
  useEffect(() => {
    void engine.startStorageGate();
    if (pollLocalServers) route.start();
    return () => route.stop();
  }, [engine, route, pollLocalServers]);

  // The engine lives as long as the page: a reply still streaming when the chat page is left goes
  // on being stored (and StrictMode's trial unmount must not end it).

  // The local-unavailable alert closes when a server answers or the local intent is dropped.
  const localOk = routeState.localInferenceAvailable || routeState.confidentialModeEnabled;
  useEffect(() => {
    if (localOk) engine.localAvailabilityChanged();
  }, [engine, localOk]);

  // The remote configuration is read again once the data folder is ready.
  useEffect(() => {
    if (chatState.desktopStorageGate === "ready") void route.loadRemoteConfig();
  }, [route, chatState.desktopStorageGate]);

  // The model list follows the sign-in.
  useEffect(() => {
    if (!auth.loading) void route.refreshChatModels();
  }, [route, auth.loading, auth.signedIn]);

  // While a stored chat is open and the user is signed in, its scheduled runs are synced at once and
  // then every minute; results that came in are added to the transcript (failures stay silent).
  const scheduledChatId = chatState.activeId !== null && chatState.summaries.some((s) => s.id === chatState.activeId) ? chatState.activeId : null;
  useEffect(() => {
    if (scheduledChatId === null || !auth.signedIn) return;
    const sync = () => {
      syncScheduledTasks(store, scheduledTasksApi, scheduledChatId, { appendCompletedToTranscript: true, refreshPendingContext: true })
        .then((r) => {
          if (r.messagesAppended > 0 && engine.getState().activeId === scheduledChatId) return engine.reloadActiveTranscript();
        })
        .catch(() => {});
    };
    sync();
    const timer = setInterval(sync, SCHEDULED_SYNC_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [engine, store, scheduledChatId, auth.signedIn]);

  // The chat list reloads 250 ms after the window regains focus or the page becomes visible.
  const gateReady = chatState.desktopStorageGate === "ready";
  useEffect(() => {
    if (!gateReady) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const schedule = () => {
      if (typeof document !== "undefined" && document.visibilityState === "hidden") return;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        engine.refreshSessions().catch(() => {});
      }, FOCUS_REFRESH_DELAY_MS);
    };
    window.addEventListener("focus", schedule);
    document.addEventListener("visibilitychange", schedule);
    return () => {
      window.removeEventListener("focus", schedule);
      document.removeEventListener("visibilitychange", schedule);
      if (timer !== null) clearTimeout(timer);
    };
  }, [engine, gateReady]);

  const ops = useMemo(
    () => ({
      chatStorage: store,
      engine,
      webHistoryTtlDays: 7,
      isCapacitorNative: false,
      isConfidentialModeForcedOn: false,
      sendUserMessage: engine.sendUserMessage,
      stopGeneration: engine.stopGeneration,
      regenerateAssistantMessage: engine.regenerateAssistantMessage,
      continueAssistantMessage: engine.continueAssistantMessage,
      removeAssistantMessage: engine.removeAssistantMessage,
      removeConversationRound: engine.removeConversationRound,
      updateQueuedUserMessage: engine.updateQueuedUserMessage,
      removeQueuedUserMessage: engine.removeQueuedUserMessage,
      moveQueuedUserMessage: engine.moveQueuedUserMessage,
      createChat: engine.createChat,
      selectChat: engine.selectChat,
      startNewChatInFolder: engine.startNewChatInFolder,
      toggleNewChatTargetCategoryPath: engine.toggleNewChatTargetCategoryPath,
      removeChat: engine.removeChat,
      removeChats: engine.removeChats,
      renameChat: engine.renameChat,
      refreshSessions: () => engine.refreshSessions().catch(() => {}),
      chooseDesktopChatFolder: () => engine.chooseDesktopChatFolder(),
      getChatMessages: (id: string) => engine.getChatMessages(id),
      reloadActiveTranscript: () => engine.reloadActiveTranscript(),
      setChatCategoryPath: engine.setChatCategoryPath,
      moveChatToFolder: engine.moveChatToFolder,
      moveFolderToFolder: engine.moveFolderToFolder,
      renameFolder: engine.renameFolder,
      ensureScheduleHubChat: engine.ensureScheduleHubChat,
      addEmptyFolder: engine.addEmptyFolder,
      forgetFolder: engine.forgetFolder,
      runAutoOrganizeChats: engine.runAutoOrganizeChats,
      suggestCategoryRefinementForActiveChat: engine.suggestCategoryRefinementForActiveChat,
      applyCategoryRefinementSuggestion: engine.applyCategoryRefinementSuggestion,
      clearCategoryRefinementSuggestion: engine.clearCategoryRefinementSuggestion,
      dismissCategoryRefineReminder: engine.dismissCategoryRefineReminder,
      stopAutoOrganize: engine.stopAutoOrganize,
      prefillComposer: engine.prefillComposer,
      registerComposerFocusHandler: engine.registerComposerFocusHandler,
      registerComposerPrefillHandler: engine.registerComposerPrefillHandler,
      registerComposerClearHandler: engine.registerComposerClearHandler,
      registerTranscriptPinHandler: engine.registerTranscriptPinHandler,
      pinTranscriptToBottom: engine.pinTranscriptToBottom,
      dismissSendAlert: engine.dismissSendAlert,
      dismissSearchFailureAlert: engine.dismissSearchFailureAlert,
      dismissUrlFetchFailureAlert: engine.dismissUrlFetchFailureAlert,
      dismissAgentTeamsFailureAlert: engine.dismissAgentTeamsFailureAlert,
      dismissLocalInferenceUnavailableAlert: engine.dismissLocalInferenceUnavailableAlert,
      useConfidentialInsteadAfterLocalUnavailable: () => {
        engine.keepLocalUnavailableStashForConfidential();
        route.setConfidentialModeEnabled(true);
      },
      resumeInterruptedSendWithLocalInference: engine.resumeInterruptedSendWithLocalInference,
      setThreadSearchEnabled: engine.setThreadSearchEnabled,
      setThreadSearchExperience: engine.setThreadSearchExperience,
      setResearchPromptId: engine.setResearchPromptId,
      resolveInferenceTransportForOperation: route.resolveInferenceTransportForOperation,
      setConfidentialModeEnabled: route.setConfidentialModeEnabled,
      setChatModel: route.setChatModel,
      setLocalChatEndpointId: route.setLocalChatEndpointId,
      chooseLocalEntry: route.chooseLocalEntry,
      chooseEngineModel: (engineId: string, model: string) => {
        route.setConfidentialEngineId(engineId);
        route.setChatModel(model);
      },
      setConfidentialEngineId: route.setConfidentialEngineId,
      refreshConfidentialEngines: () => route.refreshConfidentialEngines(),
      refreshChatModels: () => route.refreshChatModels(),
      refreshLocalInferenceAvailability: () => route.refreshLocalInferenceAvailability(),
      recheckLocalServers: route.recheckLocalServers,
      dismissLocalFoundNotice: route.dismissLocalFoundNotice,
      dismissLocalMissingNotice: route.dismissLocalMissingNotice,
      openHelpSheet: (request: HelpRequest) => openHelp.current(request),
      dismissThreadQualityBanner: () => {
        const id = engine.getState().activeId;
        if (id) engine.dismissThreadQualityBanner(id);
      },
      regenerateLastRepetitionAssistant: engine.regenerateLastRepetitionAssistant,
      summarizeAndContinueThread: engine.summarizeAndContinueThread,
      bootstrapHostedConfidentialSession: async (opts: { onRetryStatus?: (text: string) => void } = {}) => {
        if (!route.getState().confidentialModeEnabled) return { ok: true as const };
        const cryptoReady = loadConfidentialCryptoPort().then(
          () => true,
          () => false,
        );
        await route.refreshConfidentialEngines();
        const { confidentialEngines, confidentialEngineId } = route.getState();
        const noEngines = { ok: false as const, message: translate.current("userIntro.noEngines") };
        if (confidentialEngines.length === 0 || !confidentialEngineId) return noEngines;
        const gate = trustRef.current;
        if (!gate) return { ok: false as const, message: translate.current("confidential.trustRequiredHint") };
        const trusted = await gate.ensureConfidentialTrust(confidentialEngineId, {
          onRetryStatus: opts.onRetryStatus,
          engines: confidentialEngines as EngineListEntry[],
          skipEngineRefresh: true,
        });
        if (!trusted.ok) return trusted;
        if (!(await cryptoReady)) return { ok: false as const, message: translate.current("alert.confidentialCryptoBody") };
        return { ok: true as const };
      },
      openConfidentialSettings: () => requestSettings({ category: "inference", sub: "hosted" }),
      attachVaultFilesToComposer: vault.attachVaultFilesToComposer,
      attachVaultPicksToComposer: vault.attachVaultPicksToComposer,
      attachClipboardImages: async (data: Pick<DataTransfer, "files" | "items">) => vault.attachVaultPicksToComposer(await picksFromClipboard(data)),
      attachTeamVaultToComposer: vault.attachTeamVaultToComposer,
      uploadTeamVaultReferences: vault.uploadTeamVaultReferences,
      listTeamVaultReferences: vault.listTeamVaultReferences,
      removePendingAttachment: vault.removePendingAttachment,
      clearPendingAttachments: vault.clearPendingAttachments,
    }),
    [engine, route, store, vault],
  );

  // Read on each render: the route, the remote configuration and the sign-in all change it.
  const researchAllowed = engine.researchSearchAllowed();
  const remoteConfig = routeState.remoteAppConfig;
  // The catalog is read again when the remote configuration changes.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const researchCatalog = useMemo(() => engine.researchPromptCatalog(), [engine, remoteConfig]);
  const value = useMemo<ChatContextValue>(
    () => ({
      ...chatState,
      ...routeState,
      ...trust,
      ...ops,
      chatApiBaseUrl: chatApiBase(),
      expertSearchAllowed: true,
      researchSearchAllowed: researchAllowed,
      researchPromptCatalog: researchCatalog,
      effectiveTaskModel: route.effectiveTaskModel(),
      activeThreadCollapseCount: engine.activeThreadCollapseCount(),
      threadQualityBannerDismissed: chatState.activeId !== null && chatState.threadQualityDismissed.includes(chatState.activeId),
      vaultAttachmentsEnabled: isDesktopRuntime() && chatState.desktopStorageGate === "ready",
    }),
    [chatState, routeState, trust, ops, engine, route, researchAllowed, researchCatalog],
  );
  // Stored attachments for the transcript, the composer and the team vault panel.
  const vaultEnabled = value.vaultAttachmentsEnabled;
  const stagedTeamIds = useMemo(() => chatState.pendingAttachments.filter((a) => a.scope === "team").map((a) => a.fileId), [chatState.pendingAttachments]);
  const vaultAccess = useMemo<VaultAccess>(
    () => ({
      chatId: chatState.activeId,
      readChatAttachment: async (chatId, fileId) => (await vaultStore()?.readChatAttachmentBytes(chatId, fileId)) ?? null,
      readTeamFile: async (fileId, fileName) => (await vaultStore()?.readTeamBytes({ fileId, fileName })) ?? null,
      readChatDerived: async (chatId, fileId) => (await vaultStore()?.readChatDerivedBytesByFileId(chatId, fileId)) ?? null,
      sendText: (text) => void engine.sendUserMessage(text),
      teamVault: {
        enabled: vaultEnabled,
        stagedIds: stagedTeamIds,
        list: vault.listTeamVaultReferences,
        upload: vault.uploadTeamVaultReferences,
        attach: vault.attachTeamVaultToComposer,
      },
    }),
    [chatState.activeId, vaultEnabled, stagedTeamIds, vault, vaultStore, engine],
  );
  const transcriptValue = useMemo(() => ({ activeMessages: transcript.activeMessages }), [transcript]);

  let content: ReactNode = children;
  if (chatState.desktopStorageGate === "loading") {
    content = (
      <div className="storage-preparing" role="status" data-testid="storage-preparing">
        <Spinner size={20} />
        <span>{t("storage.preparing")}</span>
      </div>
    );
  } else if (chatState.desktopStorageGate === "needs_folder") {
    content = <StorageGateScreen onChoose={ops.chooseDesktopChatFolder} />;
  }

  return (
    <ChatContext.Provider value={value}>
      <VaultAccessContext.Provider value={vaultAccess}>
        <TranscriptContext.Provider value={transcriptValue}>{content}</TranscriptContext.Provider>
      </VaultAccessContext.Provider>
      <HelpSheet
        open={help !== null}
        onOpenChange={(open) => {
          if (!open) setHelp(null);
        }}
        mode={help?.mode ?? "quick"}
        question={help?.mode === "ask" ? help.question : undefined}
        taskModel={value.effectiveTaskModel}
        slashCtx={{ locale }}
        streamAnswer={(o) => import("../../help/helpDocs").then((m) => m.streamHelpFromManual({ ...o, streamLocal: engineDeps?.streamLocalChat ?? streamLocalChat }))}
        resolveRoute={(): HelpRoute => {
          const r = route.resolveInferenceTransportForOperation();
          return r.ok ? { ok: true, transport: r.transport, baseUrl: r.baseUrl } : { ok: false };
        }}
        prepareHosted={async (signal) => {
          const engineId = route.getState().confidentialEngineId;
          if (!engineId || !(await trust.ensureConfidentialTrust(engineId)).ok) return false;
          // The background model's slot is filled once the verified engine's encryption has started.
          while (!hostedTaskModelReady()) {
            if (signal.aborted) return false;
            await new Promise((r) => setTimeout(r, 250));
          }
          return true;
        }}
      />
    </ChatContext.Provider>
  );
}

/** Asks for a data folder when the default one cannot be used; a choice that fails says which folder and why. */
function StorageGateScreen({ onChoose }: { onChoose: () => Promise<boolean> }) {
  const { t } = useLocale();
  const [failure, setFailure] = useState<string | null>(null);
  const choose = async () => {
    setFailure(null);
    try {
      await onChoose();
    } catch (err) {
      setFailure(folderChoiceFailureText(err, t));
    }
  };
  return (
    <div className="storage-gate" data-testid="storage-gate">
      <EmptyState
        icon="folder"
        title={t("gate.desktopTitle")}
        action={
          <Button variant="primary" size="lg" icon="folder" className="storage-gate-choose" onClick={() => void choose()}>
            {t("gate.desktopChoose")}
          </Button>
        }
      >
        <p>{t("gate.desktopBody")}</p>
        {failure && (
          <Notice tone="error" className="storage-gate-failure">
            {failure}
          </Notice>
        )}
      </EmptyState>
    </div>
  );
}

export function useChat(): ChatContextValue {
  const v = useContext(ChatContext);
  if (!v) throw new Error("useChat must be used within ChatProvider");
  return v;
}

/** The chat provider's value, or null outside it (screens that are also shown without a chat page). */
export function useOptionalChat(): ChatContextValue | null {
  return useContext(ChatContext);
}

export function useChatTranscript(): { activeMessages: ChatMessage[] } {
  const v = useContext(TranscriptContext);
  if (!v) throw new Error("useChatTranscript must be used within ChatProvider");
  return v;
}
