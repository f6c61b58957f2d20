// Settings → Inference → On this device: which route answers (while a local server answers),
// the local engine's status with a connection test, and the server address form. An address is
// stored only once it is well formed, on this machine or the local network, and answers a model
// list.
import { useState, useSyncExternalStore } from "react";
import { isConfidentialCryptoAvailable } from "../confidential/cryptoPort";
import { useLocale } from "../i18n/LocaleProvider";
import { probeLocalEndpoint } from "../transport/local/discovery";
import { endpointLabel, normalizeLocalBaseUrl, readLocalBaseUrl, validateLocalBaseUrl, writeLocalBaseUrl } from "../transport/local/endpoints";
import { Button, Notice, TextField } from "../ui";
import { useOptionalChat, type ChatContextValue } from "../chat/provider/ChatProvider";
import { readSearchSettings, subscribeSearchSettings } from "../search/settings";
import { requestSettings } from "../chat/provider/settingsRequest";
import "../trust/trustViews.css";

/** The build's default local base, shown as the field's placeholder. */
export const LOCAL_BASE_PLACEHOLDER = "http://localhost:11434";

/** Errors of the model refresh that belong to the hosted route and are not shown here. */
const HOSTED_ERROR_MARKERS = ["hosted chat", "vrim engine", "vrim only", "confidential engine"];

export function shownChatApiError(error: string | null | undefined): string | null {
  if (!error) return null;
  const lower = error.toLowerCase();
  return HOSTED_ERROR_MARKERS.some((m) => lower.includes(m)) ? null : error;
}

export type BaseUrlCheck = { ok: true; url: string } | { ok: false; errorKey: string };

/**
 * The form's check of a typed address, in order: well formed, local or LAN, answering a model
 * list. The text keys name what the user is told.
 */
export async function checkLocalBaseUrl(text: string, probe: (url: string) => Promise<boolean> = (u) => probeLocalEndpoint(u)): Promise<BaseUrlCheck> {
  const normalized = normalizeLocalBaseUrl(text);
  if (normalized === null) return { ok: false, errorKey: "settings.chatApiInvalidUrl" };
  const valid = validateLocalBaseUrl(normalized);
  if (!valid.ok) return { ok: false, errorKey: valid.reason === "remote_host_not_allowed" ? "settings.chatApiRemoteBlocked" : "settings.chatApiInvalidUrl" };
  if (!(await probe(valid.url))) return { ok: false, errorKey: "settings.chatApiUnreachable" };
  return { ok: true, url: valid.url };
}

export function InferenceLocalPanel() {
  const chat = useOptionalChat();
  const { t } = useLocale();
  if (!chat) {
    return (
      <section className="settings-block" aria-labelledby="local-inference-title">
        <h3 id="local-inference-title">{t("localInference.settings.title")}</h3>
        <p className="settings-hint">{t("localInference.settings.description")}</p>
      </section>
    );
  }
  return <LocalPanelBody chat={chat} />;
}

function LocalPanelBody({ chat }: { chat: ChatContextValue }) {
  const { t } = useLocale();
  const availability = chat.localInferenceAvailability;
  const [testing, setTesting] = useState(false);
  const [tests, setTests] = useState(0);
  const test = async () => {
    setTesting(true);
    try {
      await chat.refreshLocalInferenceAvailability();
    } finally {
      setTesting(false);
      setTests((n) => n + 1);
    }
  };
  const found = availability.available && availability.baseUrl ? availability.baseUrl : null;
  const local = !chat.confidentialModeEnabled;
  return (
    <section className="settings-block inference-panel" aria-labelledby="local-inference-title" data-testid="inference-local-panel">
      <h3 id="local-inference-title">{t("localInference.settings.title")}</h3>
      <p className="settings-hint">{t("localInference.settings.description")}</p>

      {availability.available && (
        <fieldset className="settings-block">
          <legend>{t("localInference.settings.modeLabel")}</legend>
          <label className="settings-radio">
            <input type="radio" name="inference-mode" checked={local} onChange={() => chat.setConfidentialModeEnabled(false)} />{" "}
            {t("localInference.settings.modeLocal")}
            <span className="settings-hint inference-radio-hint">{t("localInference.settings.modeLocalHint")}</span>
          </label>
          <label className="settings-radio">
            <input
              type="radio"
              name="inference-mode"
              checked={!local}
              disabled={!isConfidentialCryptoAvailable()}
              onChange={() => chat.setConfidentialModeEnabled(true)}
            />{" "}
            {t("localInference.settings.modeConfidential")}
            <span className="settings-hint inference-radio-hint">{t("localInference.settings.modeConfidentialHint")}</span>
          </label>
        </fieldset>
      )}

      {availability.available && local && <LocalSearchNote />}

      <h4>{t("localInference.settings.statusLabel")}</h4>
      {/* The one line that says whether a server answers; a finished test draws it afresh so that
          it is announced again. */}
      <p role="status" data-testid="local-engine-status" key={tests}>
        {found ? t("localInference.settings.statusConnected", { label: endpointLabel(found), url: found }) : t("localInference.settings.statusDisconnected")}
      </p>
      <Button icon="refresh" disabled={testing} aria-busy={testing || undefined} onClick={() => void test()}>
        {testing ? t("localInference.settings.refreshing") : t("localInference.settings.refresh")}
      </Button>
      {(testing || (tests > 0 && found)) && (
        <p className="settings-hint" role="status" data-testid="local-test-outcome">
          {testing || !found ? t("localInference.settings.checking") : t("localInference.settings.foundAt", { label: endpointLabel(found), url: found })}
        </p>
      )}

      <h4>{t("localInference.settings.serverUrlTitle")}</h4>
      <p className="settings-hint">{t("localInference.settings.serverUrlHint")}</p>
      <BaseUrlForm chat={chat} serverAnswers={found !== null} />

      {!availability.available && (
        <div className="settings-block" data-testid="local-setup-steps">
          <h4>{t("localInference.settings.setupTitle")}</h4>
          <ol>
            <li>{t("localInference.settings.setupStep1")}</li>
            <li>{t("localInference.settings.setupStep2")}</li>
          </ol>
        </div>
      )}
    </section>
  );
}

/** On the local route web search runs on this device: without a client search address it cannot. */
function LocalSearchNote() {
  const { t } = useLocale();
  const search = useSyncExternalStore(subscribeSearchSettings, () => readSearchSettings("local"));
  if (search.mode === "off" || search.clientSearchUrl.trim() !== "") return null;
  return (
    <Notice
      tone="info"
      testId="local-search-note"
      actions={
        <Button size="sm" onClick={() => requestSettings({ category: "search", sub: "providers" })}>
          {t("localInference.settings.configureSearch")}
        </Button>
      }
    >
      {t("localInference.settings.searchNeedsClient")}
    </Notice>
  );
}

function BaseUrlForm({ chat, serverAnswers }: { chat: ChatContextValue; serverAnswers: boolean }) {
  const { t } = useLocale();
  const [text, setText] = useState(() => readLocalBaseUrl() ?? "");
  const [errorKey, setErrorKey] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const reload = async () => {
    await chat.refreshLocalInferenceAvailability();
    await chat.refreshChatModels();
  };
  const save = async () => {
    setChecking(true);
    try {
      const r = await checkLocalBaseUrl(text);
      if (!r.ok) {
        setErrorKey(r.errorKey);
        return;
      }
      writeLocalBaseUrl(r.url);
      setText(r.url);
      setErrorKey(null);
      await reload();
    } finally {
      setChecking(false);
    }
  };
  const autoDetect = async () => {
    writeLocalBaseUrl(null);
    setText("");
    setErrorKey(null);
    await reload();
  };
  // While nothing answers, the status line above already says so: the route's own "not sent"
  // text is for the composer, not this screen.
  const apiError = serverAnswers || chat.chatApiError !== t("localInference.unavailable.body") ? shownChatApiError(chat.chatApiError) : null;
  return (
    <form
      className="inference-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (!checking) void save();
      }}
    >
      <TextField
        label={t("localInference.settings.serverUrlLabel")}
        value={text}
        placeholder={LOCAL_BASE_PLACEHOLDER}
        spellCheck={false}
        autoComplete="off"
        inputMode="url"
        error={errorKey ? t(errorKey) : undefined}
        onChange={(e) => {
          setText(e.target.value);
          setErrorKey(null);
        }}
      />
      <div className="settings-actions">
        <Button type="submit" variant="primary" disabled={checking} aria-busy={checking || undefined}>
          {checking ? t("settings.chatApiVerifying") : t("settings.chatApiSaveReload")}
        </Button>
        <Button disabled={checking} onClick={() => void autoDetect()}>
          {t("localInference.settings.resetAutoDetect")}
        </Button>
      </div>
      {apiError && <Notice tone="warning">{apiError}</Notice>}
    </form>
  );
}
