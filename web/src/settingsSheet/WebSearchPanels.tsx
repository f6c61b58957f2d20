// Settings → Web search: the Overview tab (where searches run, the default depth, the decision,
// review and consent switches, cache and rate limit) and the Endpoints tab (the client search
// request, its template, a test search, and the server orchestrator). The record edited is the
// one of the route in use (local model server or hosted chat); fields start from storage each
// time the sheet opens (it mounts them afresh).
import { useEffect, useRef, useState } from "react";
import { useLocale } from "../i18n/LocaleProvider";
import { Button, Notice, SelectField, TextAreaField, TextField } from "../ui";
import { readConfidentialMode } from "../chat/route/routeChoice";
import { clientSearch } from "../search/backends";
import {
  EXPERT_RECOMMENDED,
  SEARCH_PRESETS,
  checkClientSearchUrl,
  patchSearchSettings,
  presetFields,
  presetInEffect,
  readSearchSettings,
  resetSearchSettings,
  saveSearchSettings,
  type SearchRoute,
  type SearchSettings,
} from "../search/settings";

const CONFIRM_MS = 2500;

function currentRoute(): SearchRoute {
  return readConfidentialMode() ? "remote" : "local";
}

/** The route's stored settings and a confirmation line shown for a moment after a save. */
function useSearchRecord() {
  const route = currentRoute();
  const [record, setRecord] = useState<SearchSettings>(() => readSearchSettings(route));
  const [confirm, setConfirm] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const flash = (text: string) => {
    setConfirm(text);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setConfirm(null), CONFIRM_MS);
  };
  const patch = (p: Partial<SearchSettings>) => setRecord(patchSearchSettings(route, p));
  return { route, record, setRecord, patch, confirm, flash };
}

function SaveControls({ onSave, onReset, confirm }: { onSave: () => void; onReset: () => void; confirm: string | null }) {
  const { t } = useLocale();
  return (
    <div className="settings-actions">
      <Button variant="primary" onClick={onSave}>
        {t("search.save")}
      </Button>
      <Button onClick={onReset}>{t("search.reset")}</Button>
      <span role="status" className="settings-hint">
        {confirm ?? ""}
      </span>
    </div>
  );
}

export function SearchOverviewPanel({ researchAllowed = false }: { researchAllowed?: boolean }) {
  const { t } = useLocale();
  const { route, record, setRecord, patch, confirm, flash } = useSearchRecord();
  const local = route === "local";
  const shownMode = local && record.mode === "server" ? "client" : record.mode;
  const [cacheText, setCacheText] = useState(String(record.cacheTtlMinutes));
  const [rateText, setRateText] = useState(String(record.rateLimitPerMinute));
  const researchOffered = researchAllowed && !local;

  const commitCache = (text: string) => {
    const n = Number.parseFloat(text);
    if (!Number.isFinite(n)) {
      setCacheText(String(record.cacheTtlMinutes));
      return;
    }
    const v = Math.max(0.25, n);
    setCacheText(String(v));
    patch({ cacheTtlMinutes: v });
  };
  const commitRate = (text: string) => {
    const n = Number.parseInt(text, 10);
    if (!Number.isFinite(n)) {
      setRateText(String(record.rateLimitPerMinute));
      return;
    }
    const v = Math.max(1, n);
    setRateText(String(v));
    patch({ rateLimitPerMinute: v });
  };

  return (
    <section className="settings-block" data-testid="search-overview">
      <h3>{t("search.overviewTitle")}</h3>
      <p className="settings-hint">{t("search.overviewIntro")}</p>
      <SelectField
        label={t("search.executionMode")}
        value={shownMode}
        options={[
          { value: "off", label: t("search.modeOff") },
          { value: "client", label: t("search.modeClient") },
          ...(local ? [] : [{ value: "server", label: t("search.modeServer") }]),
        ]}
        onChoose={(v) => patch({ mode: v as SearchSettings["mode"] })}
        hint={local ? t("search.localModeClientOnly") : undefined}
      />

      <fieldset className="settings-block">
        <legend>{t("search.defaultNewThreads")}</legend>
        <p className="settings-hint">{t("search.defaultNewThreadsHint")}</p>
        <label className="settings-radio">
          <input type="radio" name="search-depth" checked={record.searchExperienceDefault !== "research"} onChange={() => patch({ searchExperienceDefault: "expert" })} />
          <span>{t("search.expExpert")}</span>
        </label>
        <label className="settings-radio">
          <input
            type="radio"
            name="search-depth"
            disabled={!researchOffered}
            checked={record.searchExperienceDefault === "research"}
            onChange={() => patch({ searchExperienceDefault: "research" })}
          />
          <span>{t("search.expResearch")}</span>
          {!researchOffered && <span className="settings-hint"> {t(local ? "search.expResearchUnavailableLocal" : "search.expResearchUnavailable")}</span>}
        </label>
      </fieldset>
      <div className="settings-actions">
        <Button
          onClick={() => {
            patch(EXPERT_RECOMMENDED);
            flash(t("search.saved"));
          }}
        >
          {t("search.applyExpert")}
        </Button>
      </div>

      <p className="settings-hint">{t("search.piiNotice")}</p>
      <label className="settings-radio">
        <input type="checkbox" checked={record.decideToSearchEnabled} onChange={(e) => patch({ decideToSearchEnabled: e.target.checked })} />
        <span>{t("search.decideToSearch")}</span>
        <span className="settings-hint"> {t("search.decideToSearchHint")}</span>
      </label>
      <label className="settings-radio">
        <input type="checkbox" checked={record.previewSearchQueriesBeforeRun} onChange={(e) => patch({ previewSearchQueriesBeforeRun: e.target.checked })} />
        <span>{t("search.previewSearchQueriesBeforeRun")}</span>
        <span className="settings-hint"> {t("search.previewSearchQueriesBeforeRunHint")}</span>
      </label>
      <SelectField
        label={t("search.rawPromptConsent")}
        value={record.searchRawPromptConsent}
        options={[
          { value: "ask", label: t("search.rawPromptConsentAsk") },
          { value: "allow_redacted", label: t("search.rawPromptConsentAllow") },
          { value: "deny", label: t("search.rawPromptConsentDeny") },
        ]}
        onChoose={(v) => patch({ searchRawPromptConsent: v as SearchSettings["searchRawPromptConsent"] })}
      />
      <TextField
        label={t("search.cacheMinutes")}
        type="number"
        min={0.25}
        step={0.25}
        value={cacheText}
        onChange={(e) => setCacheText(e.target.value)}
        onBlur={(e) => commitCache(e.target.value)}
      />
      <TextField label={t("search.rateLimit")} type="number" min={1} value={rateText} onChange={(e) => setRateText(e.target.value)} onBlur={(e) => commitRate(e.target.value)} />
      <p className="settings-hint">{t("search.serverModeHint")}</p>
      <SaveControls
        confirm={confirm}
        onSave={() => {
          setRecord(saveSearchSettings(route, record));
          flash(t("search.saved"));
        }}
        onReset={() => {
          const fresh = resetSearchSettings(route);
          setRecord(fresh);
          setCacheText(String(fresh.cacheTtlMinutes));
          setRateText(String(fresh.rateLimitPerMinute));
          flash(t("search.resetDone"));
        }}
      />
    </section>
  );
}

/** The text shown under the URL field for a check's reason. */
function urlCheckText(reason: string | null, t: (k: string) => string): string | undefined {
  if (reason === null) return undefined;
  if (reason === "blocked_host") return t("search.clientUrlBlockedLan");
  if (reason === "empty") return t("search.clientUrlEmpty");
  return t("search.clientUrlInvalid");
}

export function SearchProvidersPanel() {
  const { t } = useLocale();
  const { route, record, setRecord, confirm, flash } = useSearchRecord();
  const local = route === "local";
  // The client request is edited as a draft and stored with "Save search settings".
  const [draft, setDraft] = useState<SearchSettings>(record);
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<{ ok: boolean; text: string } | null>(null);
  const edit = (p: Partial<SearchSettings>) => {
    setDraft((d) => ({ ...d, ...p }));
    setTestResult(null);
  };
  const preset = presetInEffect(draft);
  const urlReason = checkClientSearchUrl(draft.clientSearchUrl, draft.clientSearchHttpMethod);
  const presets = SEARCH_PRESETS.filter((p) => p.id !== "brave_dev_proxy" || preset === "brave_dev_proxy");

  const runTest = async () => {
    setTesting(true);
    setTestResult(null);
    try {
      const hits = await clientSearch("Velmora", draft);
      setTestResult({ ok: true, text: t("search.testClientOk", { count: hits.length }) });
    } catch (err) {
      setTestResult({ ok: false, text: t("search.testClientFail", { error: err instanceof Error ? err.message : String(err) }) });
    } finally {
      setTesting(false);
    }
  };

  return (
    <section className="settings-block" data-testid="search-providers">
      <h3>{t("search.endpointsTitle")}</h3>
      <p className="settings-hint">{t("search.endpointsIntro")}</p>
      <SelectField
        label={t("search.providerDefaults")}
        value={preset}
        options={[{ value: "custom", label: t("search.preset.custom.label") }, ...presets.map((p) => ({ value: p.id, label: t(`search.preset.${p.id}.label`) }))]}
        onChoose={(v) => {
          const p = SEARCH_PRESETS.find((x) => x.id === v);
          if (p) edit(presetFields(p));
        }}
      />
      <h4>{t("search.clientSearch")}</h4>
      <p className="settings-hint">{t("search.clientSearchEnterpriseHint")}</p>
      <SelectField
        label={t("search.httpMethod")}
        value={draft.clientSearchHttpMethod}
        options={[
          { value: "POST", label: t("search.httpPost") },
          { value: "GET", label: t("search.httpGet") },
        ]}
        onChoose={(v) => edit({ clientSearchHttpMethod: v === "GET" ? "GET" : "POST" })}
      />
      <TextField
        label={t("search.clientUrl")}
        placeholder={t("search.clientUrlPlaceholder")}
        value={draft.clientSearchUrl}
        error={urlCheckText(urlReason, t)}
        onChange={(e) => edit({ clientSearchUrl: e.target.value })}
      />
      <TextAreaField label={t("search.bodyTemplate")} rows={3} value={draft.clientSearchBodyTemplate} onChange={(e) => edit({ clientSearchBodyTemplate: e.target.value })} />
      <TextAreaField label={t("search.extraHeaders")} rows={3} value={draft.clientSearchHeadersJson} onChange={(e) => edit({ clientSearchHeadersJson: e.target.value })} />
      <TextField label={t("search.extraField")} value={draft.clientSearchAux} onChange={(e) => edit({ clientSearchAux: e.target.value })} />
      <TextField label={t("search.apiKey")} type="password" autoComplete="off" value={draft.clientSearchApiKey} onChange={(e) => edit({ clientSearchApiKey: e.target.value })} />
      <div className="settings-actions">
        <Button onClick={() => void runTest()} disabled={testing || urlReason !== null}>
          {testing ? t("search.testClientBusy") : t("search.testClient")}
        </Button>
      </div>
      {testResult && <Notice tone={testResult.ok ? "success" : "error"}>{testResult.text}</Notice>}
      {!local && (
        <>
          <h4>{t("search.serverOrchestration")}</h4>
          <TextField
            label={t("search.serverOrchestratorPlaceholder")}
            placeholder={t("search.serverOrchestratorPlaceholder")}
            value={draft.serverOrchestratorUrl}
            onChange={(e) => edit({ serverOrchestratorUrl: e.target.value })}
          />
          <TextField
            label={t("search.serverAuthPlaceholder")}
            placeholder={t("search.serverAuthPlaceholder")}
            type="password"
            autoComplete="off"
            value={draft.serverOrchestratorAuthHeader}
            onChange={(e) => edit({ serverOrchestratorAuthHeader: e.target.value })}
          />
        </>
      )}
      <SaveControls
        confirm={confirm}
        onSave={() => {
          const saved = saveSearchSettings(route, { ...record, ...pickClientFields(draft) });
          setRecord(saved);
          setDraft(saved);
          flash(t("search.saved"));
        }}
        onReset={() => {
          const fresh = resetSearchSettings(route);
          setRecord(fresh);
          setDraft(fresh);
          flash(t("search.resetDone"));
        }}
      />
    </section>
  );
}

function pickClientFields(d: SearchSettings): Partial<SearchSettings> {
  return {
    clientSearchHttpMethod: d.clientSearchHttpMethod,
    clientSearchUrl: d.clientSearchUrl,
    clientSearchBodyTemplate: d.clientSearchBodyTemplate,
    clientSearchHeadersJson: d.clientSearchHeadersJson,
    clientSearchAux: d.clientSearchAux,
    clientSearchApiKey: d.clientSearchApiKey,
    serverOrchestratorUrl: d.serverOrchestratorUrl,
    serverOrchestratorAuthHeader: d.serverOrchestratorAuthHeader,
  };
}
