// Every entry the interface keeps in the web view's storage, with its owner. A key is
// "velmora." + a dotted lower-camel-case name, with a version suffix when its stored shape
// changed; per-item keys are a prefix followed by the item's id.

export type StorageArea = "local" | "session";
export type StoredForm = "plain" | "json";

export interface SettingsKeyEntry {
  /** The key, or for per-item entries the prefix that the item's id follows. */
  key: string;
  store: StorageArea;
  form: StoredForm;
  /** Older key read once when this one is absent. */
  legacy?: string;
  /** True when `key` is a prefix. */
  prefix?: boolean;
  owner: string;
}

const e = (key: string, store: StorageArea, form: StoredForm, owner: string, extra: Partial<SettingsKeyEntry> = {}): SettingsKeyEntry => ({
  key,
  store,
  form,
  owner,
  ...extra,
});

export const SETTINGS_KEYS: readonly SettingsKeyEntry[] = [
  e("velmora.locale", "local", "plain", "i18n"),
  e("velmora.theme", "local", "plain", "theme"),
  e("velmora.os-appearance", "local", "plain", "theme"),
  e("velmora.diagnostics.v1", "local", "json", "diagnostics"),
  e("velmora.update.v1", "local", "json", "update"),
  e("velmora.panelLayout.v1", "local", "json", "layout"),
  e("velmora.threadQuality.v1", "local", "json", "threadQuality"),
  e("velmora.chat.model.v2", "local", "json", "settings", { legacy: "velmora.chat.model" }),
  e("velmora.taskModel.v2", "local", "json", "settings", { legacy: "velmora.taskModel" }),
  e("velmora.taskModel.serverDefault.v1", "local", "plain", "settings"),
  e("velmora.chatApi.baseUrl", "local", "plain", "settings"),
  e("velmora.chat.numPredict", "local", "plain", "settings"),
  e("velmora.chat.streamTimeoutMs", "local", "plain", "settings"),
  e("velmora.chat.enableThinking", "local", "plain", "settings"),
  e("velmora.model-capability-cache.v1", "local", "json", "models"),
  e("velmora.auth.accessToken", "local", "plain", "bridge"),
  e("velmora.auth.refreshToken", "local", "plain", "bridge"),
  e("velmora.auth.apiBaseUrl", "local", "plain", "bridge"),
  e("velmora.auth.csrf", "session", "plain", "bridge"),
  e("velmora.auth.hostedSession", "session", "plain", "bridge"),
  e("velmora.auth.guestBrowsing", "local", "plain", "bridge"),
  e("velmora.auth.lastCountry", "local", "plain", "account"),
  e("velmora.pendingVerification.v1", "session", "json", "account"),
  e("velmora.userIntro.completed", "local", "plain", "account"),
  e("velmora.signup.attribution", "local", "json", "account"),
  e("velmora.auth.passkeyEnrollNudge.pending.v1", "session", "json", "account"),
  e("velmora.auth.passkeyEnrollNudge.dismissed.v1", "local", "json", "account"),
  e("velmora.auth.loginSendStash.v1", "session", "json", "chat"),
  e("velmora.search.settings.v2", "local", "json", "search", { legacy: "velmora.search.settings.v1" }),
  e("velmora.researchPrompt.v1:", "local", "plain", "composer", { prefix: true }),
  e("velmora.agentTeams.v1", "session", "plain", "agentTeams"),
  e("velmora.agentTeamsAutoSuggest.v1", "local", "plain", "agentTeams"),
  e("velmora.conversationFolders.introV1", "local", "plain", "sidebar"),
  e("velmora.sidebar.emptyCategoryFolders.v1", "local", "json", "sidebar"),
  e("velmora.sidebar.folderOpen.v1", "local", "json", "sidebar"),
  e("velmora.folderRefine.dismissedAtUserTurn", "local", "plain", "sidebar"),
  e("velmora.confidentialMode", "local", "plain", "confidential"),
  e("velmora.confidentialEngineId", "local", "plain", "confidential"),
  e("velmora.localChatEndpointId", "local", "plain", "transport"),
  e("velmora.localInference.discoverySeen", "local", "plain", "transport"),
  e("velmora.debugVrimStream", "local", "plain", "confidential"),
  e("velmora.debugVrimStreamIngest", "local", "plain", "confidential"),
  e("velmora.confidentialVerifiedTrust.v3", "local", "json", "trust"),
  e("velmora.confidentialVerifiedPlatform.v1", "local", "json", "trust"),
  e("velmora.platformBinariesEpochFloor.v1", "local", "plain", "trust"),
  e("velmora.goldenDigestsEpochFloor", "local", "plain", "trust"),
  e("velmora.quorvelAttest.v1.", "local", "json", "trust", { prefix: true }),
];

/** The entries that must not outlive the running interface (kept in session storage). */
export const SESSION_KEYS: readonly string[] = SETTINGS_KEYS.filter((k) => k.store === "session").map((k) => k.key);

export const KEYS = {
  locale: "velmora.locale",
  theme: "velmora.theme",
  osAppearance: "velmora.os-appearance",
  diagnostics: "velmora.diagnostics.v1",
  chatModel: "velmora.chat.model.v2",
  chatModelLegacy: "velmora.chat.model",
  taskModel: "velmora.taskModel.v2",
  taskModelLegacy: "velmora.taskModel",
  taskModelServerDefault: "velmora.taskModel.serverDefault.v1",
  chatApiBaseUrl: "velmora.chatApi.baseUrl",
  numPredict: "velmora.chat.numPredict",
  streamTimeoutMs: "velmora.chat.streamTimeoutMs",
  enableThinking: "velmora.chat.enableThinking",
} as const;
