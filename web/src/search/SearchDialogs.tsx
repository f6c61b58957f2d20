// The two questions of a search: the fallback consent (may a redacted copy of the message be
// sent as the query?) and the review of search terms. The pipeline asks through `askSearchConsent`
// and `askQueriesPreview`; `SearchDialogsHost` shows the pending question. Backdrop and Escape
// give the first choice ("Skip search" and "Edit message").
import { useEffect, useState } from "react";
import { Button, Dialog } from "../ui";
import { useLocale } from "../i18n/LocaleProvider";
import type { ConsentChoice } from "./sendSearch";
import type { QueriesPreviewChoice, QueriesPreviewRequest } from "./tools";

type Pending =
  | { kind: "consent"; endpointLabel: string; preview: string; reason: string; resolve: (c: ConsentChoice) => void }
  | { kind: "preview"; req: QueriesPreviewRequest; resolve: (c: QueriesPreviewChoice) => void };

let pending: Pending | null = null;
const listeners = new Set<() => void>();
const notify = () => listeners.forEach((l) => l());

function ask<C>(make: (resolve: (c: C) => void) => Pending, first: C): Promise<C> {
  // One question at a time: a new one answers the old with its first choice.
  if (pending) settle(pending.kind === "consent" ? "deny" : "edit_message");
  return new Promise<C>((resolve) => {
    pending = make(resolve);
    notify();
  }).then((c) => c ?? first);
}

function settle(choice: string): void {
  const p = pending;
  pending = null;
  notify();
  if (p) (p.resolve as (c: string) => void)(choice);
}

export function askSearchConsent(req: { endpointLabel: string; preview: string; reason: string }): Promise<ConsentChoice> {
  return ask<ConsentChoice>((resolve) => ({ kind: "consent", ...req, resolve }), "deny");
}

export function askQueriesPreview(req: QueriesPreviewRequest): Promise<QueriesPreviewChoice> {
  return ask<QueriesPreviewChoice>((resolve) => ({ kind: "preview", req, resolve }), "edit_message");
}

/** The reason text of the consent question. */
function reasonText(reason: string, t: (k: string, v?: Record<string, string | number>) => string): string {
  const code = reason === "prep_timeout_or_aborted" || reason === "aborted" ? "prep_timeout" : reason;
  const keys: Record<string, string> = {
    prep_timeout: "search.rawConsentReasonTimeout",
    prep_aborted: "search.rawConsentReasonAborted",
    prep_json_parse: "search.rawConsentReasonJsonParse",
    prep_json_empty: "search.rawConsentReasonJsonEmpty",
    task_model_unconfigured: "search.rawConsentReasonUnconfigured",
    empty_user_message: "search.rawConsentReasonEmptyMessage",
    upstream_error: "search.rawConsentReasonUpstream",
  };
  const key = keys[code];
  return key ? t(key, { seconds: 30, detail: "" }) : t("search.rawConsentReasonOther", { reason });
}

export function SearchDialogsHost() {
  const { t } = useLocale();
  const [, setTick] = useState(0);
  useEffect(() => {
    const l = () => setTick((n) => n + 1);
    listeners.add(l);
    return () => {
      listeners.delete(l);
    };
  }, []);
  const p = pending;
  if (!p) return null;
  if (p.kind === "consent") {
    return (
      <Dialog
        open
        title={t("search.rawConsentTitle")}
        onClose={() => settle("deny")}
        testId="search-consent-dialog"
        actions={
          <>
            <Button variant="secondary" onClick={() => settle("deny")}>
              {t("search.rawConsentDeny")}
            </Button>
            <Button variant="secondary" onClick={() => settle("allow_once")}>
              {t("search.rawConsentOnce")}
            </Button>
            <Button variant="primary" onClick={() => settle("allow_always")}>
              {t("search.rawConsentAlways")}
            </Button>
          </>
        }
      >
        <p>{t("search.rawConsentBody", { endpoint: p.endpointLabel })}</p>
        <p className="search-dialog-reason">{reasonText(p.reason, t)}</p>
        <pre className="search-dialog-preview">{p.preview}</pre>
      </Dialog>
    );
  }
  const tier = p.req.tier === "research" ? t("composer.searchResearch") : t("composer.searchExpert");
  return (
    <Dialog
      open
      title={t("search.queriesPreviewTitle")}
      onClose={() => settle("edit_message")}
      testId="search-preview-dialog"
      actions={
        <>
          <Button variant="secondary" onClick={() => settle("edit_message")}>
            {t("search.queriesPreviewEdit")}
          </Button>
          <Button variant="secondary" onClick={() => settle("skip_search")}>
            {t("search.queriesPreviewSkip")}
          </Button>
          <Button variant="primary" onClick={() => settle("proceed")}>
            {t("search.queriesPreviewProceed")}
          </Button>
        </>
      }
    >
      <p>{t("search.queriesPreviewBody")}</p>
      {p.req.prepFailed && p.req.failureReason && <p className="search-dialog-reason">{reasonText(p.req.failureReason, t)}</p>}
      <p>{t("search.queriesPreviewTier", { tier })}</p>
      <blockquote className="search-dialog-preview">{p.req.userTextPreview}</blockquote>
      <ol aria-label={t("search.queriesPreviewTitle")}>
        {p.req.queries.map((q, i) => (
          <li key={i}>{q}</li>
        ))}
      </ol>
    </Dialog>
  );
}
