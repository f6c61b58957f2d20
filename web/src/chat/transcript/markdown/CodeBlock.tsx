import { useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { useLocale } from "../../../i18n/LocaleProvider";
import { MarkdownEnvContext } from "./env";

const COPIED_MS = 2000;

/** A fenced code block with a copy button; the copied text has no trailing line break. */
export function CodeBlock({ text, children }: { text: string; children?: ReactNode }) {
  const { t } = useLocale();
  const { writeClipboard } = useContext(MarkdownEnvContext);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = () => {
    writeClipboard(text.replace(/\r?\n$/, "")).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {
        /* the button stays as it was */
      },
    );
  };
  return (
    <div className="md-code-block">
      <button type="button" className="md-code-copy" aria-label={t("chat.copyCode")} title={t("chat.copyCode")} onClick={copy}>
        {copied ? "✓" : t("chat.copy")}
      </button>
      <pre>{children}</pre>
    </div>
  );
}
