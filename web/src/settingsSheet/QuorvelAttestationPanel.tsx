// Settings → Inference → Quorvel verify: runs the native verification of the Quorvel edge, shows
// the outcome (a run goes on while the sheet is closed), the explained report fields in a details
// sheet, and copies the report as JSON. Opened with highlight, it scrolls into view and is
// outlined for two seconds.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { BuildConfig } from "../config/buildConfig";
import { useLocale } from "../i18n/LocaleProvider";
import {
  edgeAttestationRows,
  edgeAttestationStore,
  measurementText,
  restoreEdgeAttestation,
  runEdgeAttestation,
  type EdgeAttestReport,
} from "../trust/edgeAttestation";
import { TrustLinkAnchor } from "../trust/TrustViews";
import { Button, Sheet } from "../ui";
import { useCopied } from "../ui/useCopied";

/** After the tab is shown: scroll at 120 ms, remove the outline at 2,120 ms. */
export const HIGHLIGHT_SCROLL_MS = 120;
export const HIGHLIGHT_END_MS = 2_120;

const writeClipboard = (text: string) => navigator.clipboard.writeText(text);

export function quorvelGuideUrl(locale: string): string {
  const base = BuildConfig.websiteBase.replace(/\/+$/, "");
  return locale === "zh-CN" ? `${base}/zh/docs/quorvel-verify` : `${base}/docs/quorvel-verify`;
}

/**
 * The words for a failed verification: the service could not be reached, or the check failed.
 * The raw text is kept behind "Details".
 */
export function failureKey(error: string | null): string {
  return error && /lookup|resolve|connect|unreachable|timed out|timeout|network|tcp|dns|refused/i.test(error)
    ? "settings.quorvelAttestUnreachable"
    : "settings.quorvelAttestError";
}

export function GatewayAttestationPanel({ highlight = false }: { highlight?: boolean }) {
  const { t, locale } = useLocale();
  const st = useSyncExternalStore(edgeAttestationStore.subscribe, edgeAttestationStore.getState);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [outlined, setOutlined] = useState(false);
  const ref = useRef<HTMLElement | null>(null);
  const [copied, copy] = useCopied(writeClipboard);

  useEffect(() => restoreEdgeAttestation(), []);

  useEffect(() => {
    if (!highlight) return;
    const scroll = setTimeout(() => {
      ref.current?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
      setOutlined(true);
    }, HIGHLIGHT_SCROLL_MS);
    const end = setTimeout(() => setOutlined(false), HIGHLIGHT_END_MS);
    return () => {
      clearTimeout(scroll);
      clearTimeout(end);
    };
  }, [highlight]);

  const pending = st.phase === "pending";
  const copyReport = (r: EdgeAttestReport) => copy(JSON.stringify(r, null, 2));
  const announce = pending
    ? "settings.quorvelAttestPending"
    : st.phase === "pass"
      ? "settings.quorvelAttestPass"
      : st.phase === "fail"
        ? "settings.quorvelAttestFail"
        : null;
  const guide = quorvelGuideUrl(locale);
  const report = st.result;

  return (
    <section
      ref={ref}
      id="quorvel-attestation-settings"
      className={`settings-block inference-panel${outlined ? " inference-highlight" : ""}`}
      aria-labelledby="quorvel-attestation-title"
      data-testid="quorvel-attestation-panel"
      data-phase={st.phase}
    >
      <h3 id="quorvel-attestation-title">{t("settings.quorvelAttestTitle")}</h3>
      <p className="settings-hint">{t("settings.quorvelAttestHint")}</p>
      <p>
        <TrustLinkAnchor href={guide}>{t("settings.quorvelAttestGuideLink")}</TrustLinkAnchor>
      </p>
      <div className="ui-visually-hidden-live" role="status" aria-live="polite">
        {announce ? t(announce) : ""}
      </div>
      <Button variant="primary" className="settings-wide" disabled={pending} aria-busy={pending || undefined} onClick={() => void runEdgeAttestation()}>
        {pending ? t("settings.quorvelAttestVerifying") : t("settings.quorvelAttestVerify")}
      </Button>
      {pending && <p className="settings-hint">{t("settings.quorvelAttestPendingHint")}</p>}
      {st.phase === "pass" && report && (
        <div className="inference-box inference-box-green" data-testid="quorvel-pass">
          <strong>{t("settings.quorvelAttestPass")}</strong>
          <dl className="inference-rows">
            <dt>{t("settings.quorvelAttestBuild")}</dt>
            <dd className="inference-mono">{report.buildVersion || "—"}</dd>
            <dt>{t("settings.quorvelAttestHardware")}</dt>
            <dd>{report.quoteFormat || "—"}</dd>
            <dt>{t("settings.quorvelAttestMeasurement")}</dt>
            <dd className="inference-mono">{measurementText(report.measurement)}</dd>
          </dl>
          <div className="settings-actions">
            <Button onClick={() => setDetailsOpen(true)}>{t("settings.quorvelAttestOpenDetails")}</Button>
            <Button icon={copied ? "check" : "copy"} onClick={() => copyReport(report)}>
              {copied ? t("settings.quorvelAttestCopied") : t("settings.quorvelAttestCopyEvidence")}
            </Button>
          </div>
        </div>
      )}
      {st.phase === "fail" && (
        <div role="alert" className="inference-box inference-box-amber inference-bad" data-testid="quorvel-fail">
          <p>{t(failureKey(st.error))}</p>
          {st.error && st.error !== "verification_failed" && (
            <details className="failure-details">
              <summary>{t("common.details")}</summary>
              <code>{st.error}</code>
            </details>
          )}
        </div>
      )}
      {report && (
        <Sheet
          open={detailsOpen}
          title={t("settings.quorvelAttestDetailsTitleFull")}
          description={t("settings.quorvelAttestDetailsDescFull")}
          closeLabel={t("common.close")}
          onClose={() => setDetailsOpen(false)}
          width={560}
          testId="quorvel-details-sheet"
        >
          <div className="inference-panel">
            <p>
              <TrustLinkAnchor href={guide}>{t("settings.quorvelAttestGuideLink")}</TrustLinkAnchor>
            </p>
            {report.trustSource === "velmora_fallback" && report.trustFallbackTip && (
              <div className="inference-box inference-box-amber">
                <strong>{t("settings.quorvelAttestFallbackTip")}</strong>
                <p>{report.trustFallbackTip}</p>
              </div>
            )}
            <dl className="inference-rows" data-testid="quorvel-rows">
              {edgeAttestationRows(report, t, locale).map((r) => (
                <div key={r.id} style={{ display: "contents" }} data-row={r.id}>
                  <dt>{t(r.labelKey)}</dt>
                  <dd>
                    {r.id === "github" ? (
                      <TrustLinkAnchor href={r.value} className="inference-mono" />
                    ) : (
                      <span className={r.mono ? "inference-mono" : undefined}>{r.value}</span>
                    )}
                    <div className="settings-hint">{t(r.explainKey)}</div>
                  </dd>
                </div>
              ))}
            </dl>
            <Button icon={copied ? "check" : "copy"} onClick={() => copyReport(report)}>
              {copied ? t("settings.quorvelAttestCopied") : t("settings.quorvelAttestCopyEvidence")}
            </Button>
          </div>
        </Sheet>
      )}
    </section>
  );
}
