// The chat page's provider: one chat engine (stored chats, drafts, the send pipeline) and one
// route controller (local servers, models, the confidential switch), published to the screens
// through `useChat` and, for the open chat's messages alone, `useChatTranscript`.
import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useAuth } from "../../account/session/AuthProvider";
import { isDesktopRuntime } from "../../bridge/runtime";
import { getStoredAccessToken, hydrateAccessTokenFromSecureStore } from "../../bridge/authTokenStorage";
import { refreshStoredSession } from "../../account/session/tokens";
import { hostedTaskModelReady } from "../../confidential/taskModel";
import { useHostedTaskModel } from "../../confidential/useHostedTaskModel";
import { logDiagnostic } from "../../diagnostics/diagnosticsLog";
import type { HelpRoute, HelpSheetProps } from "../../help/HelpSheet";
import { useLocale } from "../../i18n/LocaleProvider";
import { useScheduledSync } from "../../scheduled/useScheduledSync";
import { effectiveStreamIdleTimeout } from "../../settings/chatSettings";
import { completeLocalTaskModel, streamLocalChat } from "../../transport/local/chatStream";
import type { EngineListEntry } from "../../trust/gate";
import { useConfidentialTrustGate, type TrustGateValue } from "../../trust/useTrustGate";
import { Button, EmptyState, Notice, Spinner } from "../../ui";
import { lazySheet } from "../../ui/lazyPart";
import { FirstScreenRelease } from "../../ui/firstScreen";
import { picksFromClipboard, type AttachmentController } from "../../vault/attachmentController";
import type { IngestRef, VaultIngestStore, VaultPick } from "../../vault/ingestStore";
import { VaultAccessContext, type VaultAccess } from "../../vault/vaultAccess";
import { vaultSeam } from "../../vault/vaultSeam";
import { folderChoiceFailureText } from "../store/folderChoice";
import { guardSeam } from "../../guard/guardSeam";
import { ChatEngine, type ChatState, type EngineDeps, type RoutePort } from "../pipeline/chatEngine";
import type { SendFeatureHost } from "../pipeline/featureHost";
import type { SendExtensions } from "../pipeline/types";
import { chatApiBase } from "../route/routeChoice";
import { RouteController, type RouteDeps, type RouteState } from "../route/routeController";
import { searchPermissionExtensions } from "../../search";
import { requestSettings } from "./settingsRequest";
import { sharedContextSeam } from "../../sharedContext/sharedContextSeam";
import type { HelpRequest } from "../pipeline/slashCommands";
import { createChatStore, type ChatMessage, type ChatStore } from "../store/chatStore";
import { useAgentTeamsSession } from "../../teams/useAgentTeamsSession";
import { teamSeam } from "../../teams/teamSeam";
import { bootstrapHostedSession, confidentialSeam, hostedSetupStep } from "./confidentialSeam";
import { setupStepText, type ConfidentialSetupState } from "../../confidential/setup";
import { loadConfidentialCryptoPort } from "../../confidential/cryptoPort";
import { metricsSeam } from "./metricsSeam";

/** The help sheet and the manual it answers from load the first time it opens. */
const HelpSheet = lazySheet<HelpSheetProps>(
  "help",
  () => import("../../help/HelpSheet").then((m) => m.HelpSheet),
  (p) => p.open,
  (p) => p.onOpenChange(false),
);

/** How long after the window regains focus (or becomes visible) the chat list reloads. */
export const FOCUS_REFRESH_DELAY_MS = 250;

/**
 * The chat state the page's parts share, without the chat list: the list is read with
 * `useChatSummaries` (or a `useChatSelector`), so that a new list renders only what shows it.
 */
export type PageChatState = Omit<ChatState, "summaries">;

/**
 * Reads the chat state without its list: the same object for as long as nothing but the list
 * changed, so a new list leaves the page's state as it was.
 */
export function pageStateReader(read: () => ChatState): () => PageChatState {
  let source: ChatState | null = null;
  let page: PageChatState | null = null;
  return () => {
    const state = read();
    if (state === source && page) return page;
    if (source === null || page === null || !sameBesideList(source, state)) {
      const { summaries: _list, ...rest } = state;
      page = rest;
    }
    source = state;
    return page;
  };
}

function sameBesideList(a: ChatState, b: ChatState): boolean {
  const keys = Object.keys(b) as (keyof ChatState)[];
  if (keys.length !== Object.keys(a).length) return false;
  return keys.every((k) => k === "summaries" || a[k] === b[k]);
}

export interface ChatContextValue extends PageChatState, RouteState, TrustGateValue {
  chatStorage: ChatStore;
  engine: ChatEngine;
  webHistoryTtlDays: number;
  isCapacitorNative: boolean;
  isConfidentialModeForcedOn: boolean;
  /** The chat API base the model list's tooltip names. */
  chatApiBaseUrl: string;
  /** The confidential route's current readiness step (none when a message can be sent). */
  hostedSetupStep: ConfidentialSetupState | null;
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
  registerFirstTextWriter: ChatEngine["registerFirstTextWriter"];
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

function routePort(route: RouteController, noModelText: () => string | null): RoutePort {
  return {
    noModelText,
    resolveInferenceTransportForOperation: route.resolveInferenceTransportForOperation,
    chatModel: () => route.getState().chatModel,
    chatModels: () => route.getState().chatModels,
    chatApiError: () => route.getState().chatApiError,
    confidentialModeEnabled: () => route.getState().confidentialModeEnabled,
    modelProviderFor: (m) => route.modelProviderFor(m),
    effectiveTaskModel: route.effectiveTaskModel,
    visionKey: () => route.visionKey(),
    recheckLocalServers: () => (route.getState().confidentialModeEnabled ? Promise.resolve() : route.recheckLocalServers()),
  };
}

/** The chat open when the main page was last left (an account page in between), opened again on return. */
let reopenChatId: string | null = null;

export function ChatProvider({ children, engineDeps, routeDeps, extensions, pollLocalServers = true }: ChatProviderProps) {
  const auth = useAuth();
  const { locale, t } = useLocale();
  const signedIn = useRef(auth.signedIn);
  signedIn.current = auth.signedIn;
  const logout = useRef(auth.logout);
  logout.current = auth.logout;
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
    const signOut = () => {
      if (!signedIn.current) return false;
      void logout.current().catch(() => {});
      return true;
    };
    const route = new RouteController({ log, signOut, ...routeDeps });
    const store = engineDeps?.store ?? createChatStore("desktop");
    const engineRef: { current: ChatEngine | null } = { current: null };
    // What every feature that joins a send reads of the page.
    const host: SendFeatureHost = {
      config: () => route.getState().remoteAppConfig,
      signedIn: () => signedIn.current,
      locale: () => localeRef.current,
      translate: (key, values) => translate.current(key, values),
      log,
      isDesktop: isDesktopRuntime,
      store,
      chatState: () => engineRef.current?.getState() ?? null,
      route,
      ensureTrust: async (engineId, onRetryStatus) => {
        const gate = trustRef.current;
        if (!gate) return { ok: false, message: translate.current("confidential.trustRequiredHint") };
        return gate.ensureConfidentialTrust(engineId, onRetryStatus ? { onRetryStatus } : {});
      },
      isTrustFresh: (engineId) => trustRef.current?.isTrustFreshForSend(engineId) ?? false,
    };
    const vault = vaultSeam(host, () => engineRef.current);
    const engine = new ChatEngine({
      store,
      // A hosted send without a usable model says what is missing, as the setup banner does.
      route: routePort(route, () =>
        route.getState().confidentialModeEnabled
          ? setupStepText(hostedSetupStep(route, trustRef.current, signedIn.current), t, t("confidential.setup.pickModelBody"))
          : null,
      ),
      isDesktop: isDesktopRuntime(),
      streamLocalChat,
      completeTaskModel: completeLocalTaskModel,
      idleTimeoutMs: effectiveStreamIdleTimeout,
      log,
      locale: () => localeRef.current,
      isSignedIn: () => signedIn.current,
      hasAccessToken: () => !!getStoredAccessToken(),
      ...engineDeps,
      // Each feature's part in a send, from its own folder; the caller's extensions come last.
      extensions: {
        ...confidentialSeam(host),
        // A refused session: the token store is read again and the session refreshed, else the user is signed out.
        session: {
          refresh: async () => {
            await hydrateAccessTokenFromSecureStore();
            return refreshStoredSession();
          },
          signOut: () => void signOut(),
        },
        openHelpSheet: (request) => openHelp.current(request),
        ...metricsSeam(host),
        ...searchPermissionExtensions(host),
        ...guardSeam(host),
        ...sharedContextSeam(host),
        ...vault.extensions,
        ...teamSeam(host),
        ...extensions,
      },
    });
    engineRef.current = engine;
    core.current = { engine, route, store, vault: vault.controller, vaultStore: vault.store };
  }
  const { engine, route, store, vault, vaultStore } = core.current;

  const readPage = useMemo(() => pageStateReader(engine.getState), [engine]);
  const chatState = useSyncExternalStore(engine.subscribe, readPage);
  const routeState = useSyncExternalStore(route.subscribe, route.getState);
  const transcript = useSyncExternalStore(engine.subscribeTranscript, engine.getTranscript);
  // The trust gate of confidential sends (the engine choice of the confidential route names its engine).
  const trust = useConfidentialTrustGate({
    confidentialMode: routeState.confidentialModeEnabled,
    engineId: routeState.confidentialEngineId,
    translate: t,
    loadCryptoPort: loadConfidentialCryptoPort,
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
  // verified trust is current.
  const taskEngineId = routeState.confidentialModeEnabled ? routeState.confidentialEngineId : null;
  useHostedTaskModel(taskEngineId, !!taskEngineId && trust.isConfidentialEngineVerified(taskEngineId), routeState.chatModels);
  useAgentTeamsSession(auth.signedIn, routeState.remoteAppConfig?.agentTeamsEnabled === true, routeState.confidentialModeEnabled);

  // Storage gate, then local discovery.
  useEffect(() => {
    void engine.startStorageGate();
    if (pollLocalServers) route.start();
    return () => route.stop();
  }, [engine, route, pollLocalServers]);

  // The engine lives as long as the page: a reply still streaming when the chat page is left goes
  // on being stored (and StrictMode's trial unmount must not end it).

  // The main page is left for an account page and comes back: the chat that was open opens again.
  // (What is open is noted only once that chat had its chance to open again.)
  const reopenReady = useSyncExternalStore(engine.subscribe, () => {
    const s = engine.getState();
    return s.desktopStorageGate === "ready" && s.summaries.length > 0;
  });
  const reopenTried = useRef(false);
  useEffect(() => {
    if (!reopenReady || reopenTried.current) return;
    reopenTried.current = true;
    const id = reopenChatId;
    if (id !== null && engine.getState().activeId === null && engine.getState().summaries.some((s) => s.id === id)) engine.selectChat(id);
  }, [engine, reopenReady]);
  useEffect(() => {
    if (reopenTried.current) reopenChatId = chatState.activeId;
  }, [chatState.activeId, reopenReady]);

  // The local-unavailable alert closes when a server answers or the local intent is dropped.
  const localOk = routeState.localInferenceAvailable || routeState.confidentialModeEnabled;
  useEffect(() => {
    if (localOk) engine.localAvailabilityChanged();
  }, [engine, localOk]);

  // A failure notice about a local server that answers again goes.
  // (Every look publishes a new list, so a server found again at the same address counts.)
  const answering = routeState.localEndpoints;
  useEffect(() => {
    if (answering.length > 0) engine.localServersAnswer(answering.map((e) => e.baseUrl));
  }, [engine, answering]);

  // A server started or restarted while the window was in the background is found when the
  // window comes back, not at the next poll.
  useEffect(() => {
    if (!pollLocalServers) return;
    const look = () => {
      if (typeof document !== "undefined" && document.visibilityState === "hidden") return;
      void route.refreshLocalInferenceAvailability();
    };
    window.addEventListener("focus", look);
    return () => window.removeEventListener("focus", look);
  }, [route, pollLocalServers]);

  // The remote configuration is read again once the data folder is ready.
  useEffect(() => {
    if (chatState.desktopStorageGate === "ready") void route.loadRemoteConfig();
  }, [route, chatState.desktopStorageGate]);

  // The model list follows the sign-in.
  useEffect(() => {
    if (!auth.loading) void route.refreshChatModels();
  }, [route, auth.loading, auth.signedIn]);

  // The open stored chat's scheduled runs, synced while signed in.
  const scheduledChatId = useSyncExternalStore(engine.subscribe, () => storedActiveId(engine.getState()));
  useScheduledSync(store, scheduledChatId, auth.signedIn, (id) => (engine.getState().activeId === id ? engine.reloadActiveTranscript() : undefined));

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
      registerFirstTextWriter: engine.registerFirstTextWriter,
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
      bootstrapHostedConfidentialSession: (opts: { onRetryStatus?: (text: string) => void } = {}) =>
        bootstrapHostedSession(route, () => trustRef.current, (key) => translate.current(key), opts),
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
      hostedSetupStep: hostedSetupStep(route, trust, auth.signedIn),
      expertSearchAllowed: true,
      researchSearchAllowed: researchAllowed,
      researchPromptCatalog: researchCatalog,
      effectiveTaskModel: route.effectiveTaskModel(),
      activeThreadCollapseCount: engine.activeThreadCollapseCount(),
      threadQualityBannerDismissed: chatState.activeId !== null && chatState.threadQualityDismissed.includes(chatState.activeId),
      vaultAttachmentsEnabled: isDesktopRuntime() && chatState.desktopStorageGate === "ready",
    }),
    [chatState, routeState, trust, ops, engine, route, researchAllowed, researchCatalog, auth.signedIn],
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
        onPick={(text) => {
          setHelp(null);
          // After the sheet has closed (and handed the focus back), the composer takes it.
          setTimeout(() => engine.insertIntoComposer(text), 0);
        }}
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
      <FirstScreenRelease />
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

/**
 * A value read from the chat state, rendering its caller again only when that value changes
 * (compared by identity: a primitive, or an object the state keeps while it is unchanged).
 */
export function useChatSelector<T>(select: (state: ChatState) => T): T {
  const { engine } = useChat();
  return useSyncExternalStore(engine.subscribe, () => select(engine.getState()));
}

/** The chat list. */
export function useChatSummaries(): ChatState["summaries"] {
  return useChatSelector(listOf);
}

const listOf = (s: ChatState) => s.summaries;

/** The open chat's id when it is a stored chat of the list (not a draft), else null. */
export function storedActiveId(s: ChatState): string | null {
  return s.activeId !== null && s.summaries.some((c) => c.id === s.activeId) ? s.activeId : null;
}

export function useChatTranscript(): { activeMessages: ChatMessage[] } {
  const v = useContext(TranscriptContext);
  if (!v) throw new Error("useChatTranscript must be used within ChatProvider");
  return v;
}
