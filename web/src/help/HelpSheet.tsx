// The help sheet: the quick reference of the slash commands, or a question asked with /help and
// answered by the background model from the built-in manual, streamed into the sheet.
import { useEffect, useState } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import rehypeSanitize from "rehype-sanitize";
import { useLocale } from "../i18n/LocaleProvider";
import { Notice, Sheet, Spinner } from "../ui";
import { SLASH_PALETTE } from "../chat/pipeline/slashCommands";
import { RemoteImage, RemoteImagesScope } from "../chat/transcript/markdown/remoteImages";
import { streamHelpFromManual, type HelpStreamOptions } from "./helpDocs";

// Links in an answer are text; pictures are held back until asked for.
const ANSWER_COMPONENTS: Components = {
  a: ({ children }) => <span className="help-link">{children}</span>,
  img: ({ src, alt }) => <RemoteImage src={src} alt={alt} />,
};

/** The built-in user manual's version, shown in the sheet's footer and in Settings → About. */
export const USER_MANUAL_VERSION = "1";

/** How long the hosted background model may take to get ready before the sheet gives up. */
export const HELP_PREPARE_LIMIT_MS = 45_000;

/** The route a help answer takes: the local server at a base, the hosted route, or none usable. */
export type HelpRoute = { ok: true; transport: "local" | "hosted"; baseUrl: string } | { ok: false };

export interface HelpSheetProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  mode: "quick" | "ask";
  question?: string;
  /** The background model that answers questions; empty when none is set. */
  taskModel: string;
  slashCtx?: { locale: string };
  /** The route for this answer, chosen when the sheet opens. */
  resolveRoute?: () => HelpRoute;
  /** Gets the hosted background model ready (trust verified, encryption started); false when it cannot. */
  prepareHosted?: (signal: AbortSignal) => Promise<boolean>;
  /** The answer stream (tests replace it). */
  streamAnswer?: (opts: HelpStreamOptions) => Promise<string>;
  /** A command picked from the quick reference: it goes into the composer (and the sheet closes). */
  onPick?: (text: string) => void;
}

export function HelpSheet(props: HelpSheetProps) {
  const { t } = useLocale();
  if (!props.open) return null;
  const ask = props.mode === "ask";
  const q = props.question?.trim() ?? "";
  return (
    <Sheet
      open
      title={t(ask ? "slash.help.sheetAsk" : "slash.help.sheetQuick")}
      description={ask ? q || t("slash.help.sheetAsk") : t("slash.help.quickIntro")}
      closeLabel={t("common.close")}
      onClose={() => props.onOpenChange(false)}
      width={520}
      testId="help-sheet"
    >
      {ask ? (
        <HelpAnswer {...props} question={q} />
      ) : (
        // "Pick one below": each command is a button that puts it into the composer.
        <ul className="help-commands">
          {SLASH_PALETTE.map((e) => (
            <li key={e.insert}>
              <button type="button" className="help-command" disabled={!props.onPick} onClick={() => props.onPick?.(e.insert)}>
                <code>{e.insert}</code>
                <span>{t(e.descriptionKey)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      <p className="help-footer">{t("slash.help.manualVersion", { version: USER_MANUAL_VERSION })}</p>
    </Sheet>
  );
}

type AnswerState =
  | { phase: "note"; key: string }
  | { phase: "preparing" }
  | { phase: "loading" }
  | { phase: "answer"; text: string }
  | { phase: "error"; message: string };

/** Mounted while the sheet is open in ask mode: closing it aborts the request and drops its state. */
function HelpAnswer({ question = "", taskModel, slashCtx, resolveRoute, prepareHosted, streamAnswer }: HelpSheetProps) {
  const { t, locale } = useLocale();
  const answerLocale = slashCtx?.locale ?? locale;
  const [state, setState] = useState<AnswerState>({ phase: "loading" });

  useEffect(() => {
    if (question === "" || taskModel.trim() === "") {
      setState({ phase: "note", key: "slash.help.noTaskModel" });
      return;
    }
    const route = resolveRoute?.() ?? { ok: false };
    if (!route.ok) {
      setState({ phase: "note", key: "localInference.unavailable.body" });
      return;
    }
    const controller = new AbortController();
    const signal = controller.signal;
    // Started on the next turn, so a mount that is undone at once (StrictMode) sends nothing.
    const start = setTimeout(() => void ask(), 0);
    const ask = async () => {
      if (route.transport === "hosted") {
        setState({ phase: "preparing" });
        // The preparation ends at the time limit or when the sheet closes, whichever comes first.
        const preparing = new AbortController();
        const stop = () => preparing.abort();
        signal.addEventListener("abort", stop, { once: true });
        let limit: ReturnType<typeof setTimeout> | undefined;
        const ready = await Promise.race([
          (prepareHosted ?? (async () => false))(preparing.signal).catch(() => false),
          new Promise<false>((resolve) => (limit = setTimeout(() => resolve(false), HELP_PREPARE_LIMIT_MS))),
        ]);
        clearTimeout(limit);
        stop();
        signal.removeEventListener("abort", stop);
        if (signal.aborted) return;
        if (!ready) {
          setState({ phase: "note", key: "slash.help.vrimNotReady" });
          return;
        }
      }
      setState({ phase: "loading" });
      try {
        await (streamAnswer ?? streamHelpFromManual)({
          question,
          locale: answerLocale,
          baseUrl: route.baseUrl,
          transport: route.transport,
          taskModel,
          signal,
          onDelta: (text) => {
            if (!signal.aborted && text) setState({ phase: "answer", text });
          },
        });
      } catch (err) {
        if (!signal.aborted) setState({ phase: "error", message: err instanceof Error ? err.message : String(err) });
      }
    };
    return () => {
      clearTimeout(start);
      controller.abort();
    };
    // One request per opening: the sheet's props do not restart it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  switch (state.phase) {
    case "note":
      return <p className="help-note">{t(state.key)}</p>;
    case "preparing":
    case "loading":
      return (
        <p className="help-busy" role="status">
          <Spinner size={14} /> {t(state.phase === "preparing" ? "slash.help.preparing" : "slash.help.loading")}
        </p>
      );
    case "answer":
      return (
        <div className="help-answer" data-testid="help-answer" aria-live="polite">
          {/* Pictures from the web wait for a click, as in the transcript: an answer must not make the program fetch an address by itself. */}
          <RemoteImagesScope>
            <Markdown remarkPlugins={[remarkGfm]} rehypePlugins={[rehypeSanitize]} components={ANSWER_COMPONENTS}>
              {state.text}
            </Markdown>
          </RemoteImagesScope>
        </div>
      );
    case "error":
      return (
        <Notice tone="error" testId="help-error">
          {state.message}
        </Notice>
      );
  }
}
