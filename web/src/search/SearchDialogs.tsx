// The two questions of a search: the fallback consent (may a redacted copy of the message be
// sent as the query?) and the review of search terms. The pipeline asks through `askSearchConsent`
// and `askQueriesPreview`; `SearchDialogsHost` shows the pending question. Backdrop and Escape
// give the first choice ("Skip search" and "Edit message").
import { useEffect, useState, type ReactNode } from "react";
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

type Choice = readonly [choice: string, label: string];

/** A question's dialog: its choices left to right, the last the primary one; closing gives the first. */
function QuestionDialog(props: { title: string; testId: string; choices: readonly [Choice, ...Choice[]]; children: ReactNode }) {
  const { choices } = props;
  return (
    <Dialog
      open
      title={props.title}
      onClose={() => settle(choices[0][0])}
      testId={props.testId}
      actions={
        <>
          {choices.map(([choice, label], i) => (
            <Button key={choice} variant={i === choices.length - 1 ? "primary" : "secondary"} onClick={() => settle(choice)}>
              {label}
            </Button>
          ))}
        </>
      }
    >
      {props.children}
    </Dialog>
  );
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
      <QuestionDialog
        title={t("search.rawConsentTitle")}
        testId="search-consent-dialog"
        choices={[
          ["deny", t("search.rawConsentDeny")],
          ["allow_once", t("search.rawConsentOnce")],
          ["allow_always", t("search.rawConsentAlways")],
        ]}
      >
        <p>{t("search.rawConsentBody", { endpoint: p.endpointLabel })}</p>
        <p className="search-dialog-reason">{reasonText(p.reason, t)}</p>
        <pre className="search-dialog-preview">{p.preview}</pre>
      </QuestionDialog>
    );
  }
  const tier = p.req.tier === "research" ? t("composer.searchResearch") : t("composer.searchExpert");
  return (
    <QuestionDialog
      title={t("search.queriesPreviewTitle")}
      testId="search-preview-dialog"
      choices={[
        ["edit_message", t("search.queriesPreviewEdit")],
        ["skip_search", t("search.queriesPreviewSkip")],
        ["proceed", t("search.queriesPreviewProceed")],
      ]}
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
    </QuestionDialog>
  );
}
