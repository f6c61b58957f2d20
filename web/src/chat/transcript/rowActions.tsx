// The actions under a message: copy, continue, regenerate, save as skill and the more-menu under
// a reply, copy under the user's message, and the recovery actions under a content-guard notice.
import { useEffect, useRef, useState } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import type { ChatMessage } from "../store/chatStore";
import { userBodyText } from "../messageMeta";
import { replyAnswerCore } from "../replyText";
import { canContinue } from "../replyCompleteness";
import { useCopied } from "../../ui/useCopied";
import { markdownToPlainText } from "./plainText";
import { guardNotice, isErrorReply } from "./messageKinds";

function CopyButton({ label, text, write }: { label: string; text: () => string; write: (s: string) => Promise<void> }) {
  const { t } = useLocale();
  const [copied, copy] = useCopied(write);
  const onClick = () => {
    let value: string;
    try {
      value = text();
    } catch {
      return;
    }
    copy(value);
  };
  return (
    <button type="button" className="msg-action" aria-label={label} title={label} onClick={onClick}>
      {copied ? t("chat.copied") : t("chat.copy")}
    </button>
  );
}

interface MenuItem {
  label: string;
  onSelect: () => void;
  destructive?: boolean;
}

function MoreMenu({ items, disabled }: { items: MenuItem[]; disabled: boolean }) {
  const { t } = useLocale();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);
  return (
    <div className="msg-menu" ref={box}>
      <button
        type="button"
        className="msg-action"
        aria-label={t("chat.moreActions")}
        title={t("chat.moreActions")}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen((v) => !v)}
      >
        ⋯
      </button>
      {open && (
        <div className="msg-menu-list" role="menu">
          {items.map((item) => (
            <button
              key={item.label}
              type="button"
              role="menuitem"
              className={item.destructive ? "destructive" : undefined}
              onClick={() => {
                setOpen(false);
                item.onSelect();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export interface RowHandlers {
  regenerate(id: string): void;
  continueReply(id: string): void;
  askRemove(kind: "response" | "round", id: string): void;
  prefill(text: string): void;
  suggest(id: string): Promise<boolean>;
  saveAsSkill(userText: string, assistantText: string): void;
  send(text: string, options?: { agentTeams?: boolean }): void;
  write(text: string): Promise<void>;
}

export function GuardActions({
  message,
  previousUser,
  disabled,
  handlers,
  hasSuggest,
}: {
  message: ChatMessage;
  previousUser: ChatMessage | null;
  disabled: boolean;
  handlers: RowHandlers;
  hasSuggest: boolean;
}) {
  const { t } = useLocale();
  const notice = guardNotice(message.content, previousUser)!;
  const [suggesting, setSuggesting] = useState(false);
  const [suggested, setSuggested] = useState(false);
  const runSuggest = () => {
    setSuggesting(true);
    handlers.suggest(message.id).then(
      (ok) => {
        setSuggesting(false);
        if (ok) setSuggested(true);
      },
      () => setSuggesting(false),
    );
  };
  return (
    <div className="msg-actions msg-guard-actions" role="group" aria-label={t("guard.recoveryAria")}>
      {notice.actions.includes("edit") && (
        <button type="button" className="msg-action" disabled={disabled || notice.blockedText.trim() === ""} onClick={() => handlers.prefill(notice.blockedText)}>
          {t("guard.editPrompt")}
        </button>
      )}
      {notice.actions.includes("suggest") && hasSuggest && (
        <button
          type="button"
          className="msg-action"
          disabled={disabled || suggesting || suggested || notice.suggestUsed}
          onClick={runSuggest}
        >
          {suggesting ? t("guard.suggesting") : t("guard.suggestRewrite")}
        </button>
      )}
      {notice.actions.includes("regenerate") && (
        <button type="button" className="msg-action" disabled={disabled} onClick={() => handlers.regenerate(message.id)}>
          {t("guard.regenerate")}
        </button>
      )}
    </div>
  );
}

export function AssistantActions({
  message,
  previousUser,
  disabled,
  handlers,
  tamberloEnabled,
}: {
  message: ChatMessage;
  previousUser: ChatMessage | null;
  disabled: boolean;
  handlers: RowHandlers;
  tamberloEnabled: boolean;
}) {
  const { t } = useLocale();
  const removeItems: MenuItem[] = [
    { label: t("chat.removeResponse"), onSelect: () => handlers.askRemove("response", message.id), destructive: true },
    { label: t("chat.removeRound"), onSelect: () => handlers.askRemove("round", message.id), destructive: true },
  ];
  if (isErrorReply(message.content)) {
    return (
      <div className="msg-actions">
        <button type="button" className="msg-action" disabled={disabled} onClick={() => handlers.regenerate(message.id)}>
          {t("chat.regenerate")}
        </button>
        <MoreMenu disabled={disabled} items={removeItems} />
      </div>
    );
  }
  const answer = () => replyAnswerCore(message.content);
  const userText = previousUser ? userBodyText(previousUser.content) : "";
  return (
    <div className="msg-actions">
      {disabled ? (
        <button type="button" className="msg-action" disabled>
          {t("chat.copy")}
        </button>
      ) : (
        <CopyButton label={t("chat.copyResponse")} text={() => markdownToPlainText(answer())} write={handlers.write} />
      )}
      {canContinue(message.content) && (
        <button type="button" className="msg-action" disabled={disabled} onClick={() => handlers.continueReply(message.id)}>
          {t("chat.continue")}
        </button>
      )}
      <button type="button" className="msg-action" disabled={disabled} onClick={() => handlers.regenerate(message.id)}>
        {t("chat.regenerate")}
      </button>
      {tamberloEnabled && (
        <button
          type="button"
          className="msg-action"
          aria-label={t("chat.saveAsSkillAria")}
          disabled={disabled || message.content.trim() === ""}
          onClick={() => {
            if (userText !== "") handlers.saveAsSkill(userText, message.content);
          }}
        >
          {t("chat.saveAsSkill")}
        </button>
      )}
      <MoreMenu
        disabled={disabled}
        items={[{ label: t("chat.copyMarkdown"), onSelect: () => void handlers.write(answer()).catch(() => undefined) }, ...removeItems]}
      />
    </div>
  );
}

export function UserActions({ message, disabled, handlers }: { message: ChatMessage; disabled: boolean; handlers: RowHandlers }) {
  const { t } = useLocale();
  const markdown = () => userBodyText(message.content);
  return (
    <div className="msg-actions msg-actions-user">
      {disabled ? (
        <button type="button" className="msg-action" disabled>
          {t("chat.copy")}
        </button>
      ) : (
        <CopyButton label={t("chat.copyPrompt")} text={() => markdownToPlainText(markdown())} write={handlers.write} />
      )}
      <MoreMenu disabled={disabled} items={[{ label: t("chat.copyMarkdown"), onSelect: () => void handlers.write(markdown()).catch(() => undefined) }]} />
    </div>
  );
}
