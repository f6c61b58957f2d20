// The actions under a message: copy, continue, regenerate, save as skill and the more-menu under
// a reply, copy under the user's message, and the recovery actions under a content-guard notice.
import { useState } from "react";
import { Button, Menu, showToast, type MenuItem } from "../../ui";
import { useLocale } from "../../i18n/LocaleProvider";
import type { ChatMessage } from "../store/chatStore";
import { userBodyText } from "../store/messageMeta";
import { replyAnswerCore, replyAnswerText } from "../store/replyText";
import { canContinue } from "../pipeline/replyCompleteness";
import { useCopied } from "../../ui/useCopied";
import { plainTextOf } from "./markdown/loadPipeline";
import { guardNotice, isErrorReply } from "./messageKinds";

function CopyButton({ label, text, write }: { label: string; text: () => string | Promise<string>; write: (s: string) => Promise<void> }) {
  const { t } = useLocale();
  const [copied, copy] = useCopied(write);
  const onClick = () => {
    let value: string | Promise<string>;
    try {
      value = text();
    } catch {
      return;
    }
    if (typeof value === "string") copy(value);
    else value.then(copy, () => undefined);
  };
  return (
    <Button variant="ghost" size="sm" icon={copied ? "check" : "copy"} className="msg-action" aria-label={label} title={label} onClick={onClick}>
      {copied ? t("chat.copied") : t("chat.copy")}
    </Button>
  );
}

/** Copies from a menu (which closes at once): a toast says when the clipboard took the text. */
function copyWithToast(write: (s: string) => Promise<void>, text: string, copied: string): void {
  write(text).then(
    () => showToast(copied),
    () => undefined,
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
        <Button variant="ghost" size="sm" className="msg-action" disabled={disabled || notice.blockedText.trim() === ""} onClick={() => handlers.prefill(notice.blockedText)}>
          {t("guard.editPrompt")}
        </Button>
      )}
      {notice.actions.includes("suggest") && hasSuggest && (
        <Button
          variant="ghost"
          size="sm"
          className="msg-action"
          disabled={disabled || suggesting || suggested || notice.suggestUsed}
          onClick={runSuggest}
        >
          {suggesting ? t("guard.suggesting") : t("guard.suggestRewrite")}
        </Button>
      )}
      {notice.actions.includes("regenerate") && (
        <Button variant="ghost" size="sm" icon="redo" className="msg-action" disabled={disabled} onClick={() => handlers.regenerate(message.id)}>
          {t("guard.regenerate")}
        </Button>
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
  streaming = false,
}: {
  message: ChatMessage;
  previousUser: ChatMessage | null;
  disabled: boolean;
  handlers: RowHandlers;
  tamberloEnabled: boolean;
  /** The reply is still streaming: its text is not read for the kind of reply it is (not yet known). */
  streaming?: boolean;
}) {
  const { t } = useLocale();
  const removeItems: MenuItem[] = [
    { label: t("chat.removeResponse"), onSelect: () => handlers.askRemove("response", message.id), destructive: true },
    { label: t("chat.removeRound"), onSelect: () => handlers.askRemove("round", message.id), destructive: true },
  ];
  if (!streaming && isErrorReply(message.content)) {
    return (
      <div className="msg-actions">
        <Button variant="ghost" size="sm" icon="redo" className="msg-action" disabled={disabled} onClick={() => handlers.regenerate(message.id)}>
          {t("chat.regenerate")}
        </Button>
        <Menu label={t("chat.moreActions")} disabled={disabled} items={removeItems} />
      </div>
    );
  }
  const answer = () => replyAnswerCore(message.content);
  const userText = previousUser ? userBodyText(previousUser.content) : "";
  return (
    <div className="msg-actions">
      {disabled ? (
        <Button variant="ghost" size="sm" icon="copy" className="msg-action" disabled>
          {t("chat.copy")}
        </Button>
      ) : (
        <CopyButton label={t("chat.copyResponse")} text={() => plainTextOf(answer())} write={handlers.write} />
      )}
      {!streaming && canContinue(message.content) && (
        <Button variant="ghost" size="sm" icon="arrowRight" className="msg-action" disabled={disabled} onClick={() => handlers.continueReply(message.id)}>
          {t("chat.continue")}
        </Button>
      )}
      <Button variant="ghost" size="sm" icon="redo" className="msg-action" disabled={disabled} onClick={() => handlers.regenerate(message.id)}>
        {t("chat.regenerate")}
      </Button>
      {tamberloEnabled && (
        <Button
          variant="ghost"
          size="sm"
          className="msg-action"
          aria-label={t("chat.saveAsSkillAria")}
          disabled={disabled || replyAnswerText(message.content) === ""}
          onClick={() => handlers.saveAsSkill(userText, message.content)}
        >
          {t("chat.saveAsSkill")}
        </Button>
      )}
      <Menu
        label={t("chat.moreActions")}
        disabled={disabled}
        items={[{ label: t("chat.copyMarkdown"), icon: "copy", onSelect: () => copyWithToast(handlers.write, answer(), t("chat.copied")) }, ...removeItems]}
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
        <Button variant="ghost" size="sm" icon="copy" className="msg-action" disabled>
          {t("chat.copy")}
        </Button>
      ) : (
        <CopyButton label={t("chat.copyPrompt")} text={() => plainTextOf(markdown())} write={handlers.write} />
      )}
      <Menu
        label={t("chat.moreActions")}
        disabled={disabled}
        items={[{ label: t("chat.copyMarkdown"), icon: "copy", onSelect: () => copyWithToast(handlers.write, markdown(), t("chat.copied")) }]}
      />
    </div>
  );
}
