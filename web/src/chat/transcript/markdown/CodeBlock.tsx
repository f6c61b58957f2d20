import { useContext, type ReactNode } from "react";
import { useLocale } from "../../../i18n/LocaleProvider";
import { MarkdownEnvContext } from "./env";
import { useCopied } from "../../../ui/useCopied";

/** A fenced code block with its language and a copy button; the copied text has no trailing line break. */
export function CodeBlock({ text, language = "", children }: { text: string; language?: string; children?: ReactNode }) {
  const { t } = useLocale();
  const { writeClipboard } = useContext(MarkdownEnvContext);
  const [copied, copy] = useCopied(writeClipboard);
  const onCopy = () => copy(text.replace(/\r?\n$/, ""));
  return (
    <div className="md-code-block">
      {language && <span className="md-code-language">{language}</span>}
      <button type="button" className="md-code-copy" aria-label={t("chat.copyCode")} title={t("chat.copyCode")} onClick={onCopy}>
        {copied ? "✓" : t("chat.copy")}
      </button>
      <pre>{children}</pre>
    </div>
  );
}
