// The message input under the transcript: notices, the text area with send, queue and stop, the
// per-chat web-search controls and the footer hint. Everything it sends goes through useChat.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent, type ReactNode } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { useChat, useChatSelector } from "../provider/ChatProvider";
import type { AlertRecord } from "../pipeline/types";
import { slashRequest } from "../pipeline/slashCommands";
import { Button, Notice, Select, showAlert } from "../../ui";
import { picksFromDroppedPaths, useWindowFileDrop } from "../../bridge/fileDrop";
import { ComposerAttachments } from "../../vault/AttachmentChips";
import { ThreadQualityBanner } from "./ThreadQualityBanner";
import { RefineNotice } from "../list/RefineNotice";
import { SlashPalette, useSlashPalette } from "./SlashPalette";
import { SharedContextChip } from "../../sharedContext/SharedContextChip";
import { AgentTeamsControl, WorkerChips } from "./AgentTeamsControl";
import { LinkChips, ResearchPersonaSelect } from "./SearchChips";
import { patchSearchSettings, readSearchSettings, subscribeSearchSettings } from "../../search/settings";
import { restoreFirstScreenCaret, takeOverFirstScreen, type FirstScreenInput } from "../../ui/firstScreen";

export { slashRequest } from "../pipeline/slashCommands";

/** One alert above the composer: its title, its body, the raw text behind "Details" and a dismiss button. */
function AlertNotice({ alert, onDismiss, dismissLabel }: { alert: AlertRecord; onDismiss(): void; dismissLabel: string }) {
  const { t } = useLocale();
  return (
    <Notice tone="error" title={alert.title} onDismiss={onDismiss} dismissLabel={dismissLabel}>
      {alert.body && <p>{alert.body}</p>}
      {alert.detail && (
        <details className="failure-details">
          <summary>{t("common.details")}</summary>
          <code>{alert.detail}</code>
        </details>
      )}
    </Notice>
  );
}

/** The text area's height: fixed when the panel layout holds one, else it grows with its content. */
export interface ComposerProps {
  inputHeight?: number | null;
  onOpenLocalSettings?: () => void;
  /** A narrow window: the send button also shows its word. */
  narrow?: boolean;
  /** The notices the page adds last (the hosted-setup guidance, the maintenance notice). */
  laterNotices?: ReactNode;
  /** The attached skill's chip (above the attachments). */
  skillChip?: ReactNode;
}

export function Composer({ inputHeight = null, onOpenLocalSettings, narrow = false, laterNotices, skillChip }: ComposerProps = {}) {
  const { t } = useLocale();
  const chat = useChat();
  const [draft, setDraft] = useState("");
  const area = useRef<HTMLTextAreaElement | null>(null);
  const composing = useRef(false);
  const draftRef = useRef(draft);
  draftRef.current = draft;

  const { registerComposerFocusHandler, registerComposerPrefillHandler, registerComposerClearHandler } = chat;
  useEffect(() => {
    const focus = () => area.current?.focus({ preventScroll: true });
    const offFocus = registerComposerFocusHandler(focus);
    const offPrefill = registerComposerPrefillHandler((text) => {
      setDraft(text);
      focus();
    });
    // A message sent from elsewhere (a chip, the queue) leaves a different draft alone.
    const offClear = registerComposerClearHandler((sent) => {
      if (sent === undefined || draftRef.current.trim() === sent.trim()) setDraft("");
    });
    return () => {
      offFocus();
      offPrefill();
      offClear();
    };
  }, [registerComposerFocusHandler, registerComposerPrefillHandler, registerComposerClearHandler]);

  // The start page's first screen goes at this text area's first commit; what was typed into its
  // text box meanwhile becomes the draft, with its caret, selection and focus.
  const fromFirstScreen = useRef<FirstScreenInput | null>(null);
  useLayoutEffect(() => {
    const input = takeOverFirstScreen();
    if (!input) return;
    if (input.text === "") {
      if (area.current) restoreFirstScreenCaret(area.current, input);
      return;
    }
    fromFirstScreen.current = input;
    setDraft(input.text);
  }, []);
  useLayoutEffect(() => {
    const input = fromFirstScreen.current;
    if (!input || !area.current || area.current.value !== input.text) return;
    fromFirstScreen.current = null;
    restoreFirstScreenCaret(area.current, input);
  }, [draft]);

  // Without a stored height the text area grows with its content between 3.25 rem and the
  // smaller of 40 % of the window and 11 rem, scrolling beyond.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    if (inputHeight !== null) {
      el.style.height = `${inputHeight}px`;
      return;
    }
    // Empty, it has its natural height (its rows); nothing is measured, so clearing it after a
    // send forces no layout of the page while the send's commands run.
    if (draft === "") {
      el.style.height = "";
      return;
    }
    el.style.height = "auto";
    el.style.height = `${el.scrollHeight}px`;
  }, [draft, inputHeight]);

  const running = chat.isSending;
  // Escape stops a running reply from anywhere on the chat page, unless a dialog, menu or the
  // slash palette takes the key first.
  const stopRef = useRef(chat.stopGeneration);
  stopRef.current = chat.stopGeneration;
  useEffect(() => {
    if (!running) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || e.isComposing) return;
      const target = e.target instanceof Element ? e.target : null;
      if (target?.closest('[role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"]')) return;
      e.preventDefault();
      stopRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [running]);
  // Files dropped on the window (the shell hands over their paths), picked or pasted.
  const [dropActive, setDropActive] = useState(false);
  const attachPicks = chat.attachVaultPicksToComposer;
  useWindowFileDrop({
    enabled: chat.vaultAttachmentsEnabled,
    onHighlight: setDropActive,
    onDropPaths: (paths) => {
      picksFromDroppedPaths(paths)
        .then((picks) => attachPicks(picks))
        .catch((err: unknown) => void showAlert(t("alert.attachFailedTitle"), err instanceof Error ? err.message : String(err)));
    },
  });
  const hasAttachments = chat.pendingAttachments.length > 0;
  const canSend = draft.trim() !== "" || hasAttachments;

  const submit = async () => {
    const text = draft.trim();
    if (!text && !hasAttachments) return;
    const slash = slashRequest(text);
    if (slash) {
      // An unknown command is told in the app's own alert; a help command opens the help sheet.
      if ("unknown" in slash) void showAlert(t("slash.unknownCommand"));
      else chat.openHelpSheet(slash);
      setDraft("");
      return;
    }
    const sent = await chat.sendUserMessage(text);
    // Text typed while the message was being taken is kept.
    if (sent && draftRef.current.trim() === text) setDraft("");
  };

  const palette = useSlashPalette(draft, setDraft);

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (!e.nativeEvent.isComposing && !composing.current && palette.onKeyDown(e, !running)) return;
    if (e.key !== "Enter" || e.shiftKey) return;
    if (e.nativeEvent.isComposing || e.keyCode === 229 || composing.current) return;
    e.preventDefault();
    if (canSend) void submit();
  };

  const localIntent = !chat.confidentialModeEnabled;
  // Searches are turned off in Settings → Web search: the chat's own switch would do nothing.
  const searchScope = localIntent ? "local" : "remote";
  const searchOff = useSyncExternalStore(subscribeSearchSettings, () => readSearchSettings(searchScope).mode) === "off";
  const previewQueries = useSyncExternalStore(subscribeSearchSettings, () => readSearchSettings(searchScope).previewSearchQueriesBeforeRun);
  const dismiss = t("common.close");
  return (
    <div className={`composer${dropActive ? " composer-drop-target" : ""}`} data-testid="composer">
      {dropActive && (
        <p className="composer-drop-hint" role="status">
          {t("composer.dropFilesHint")}
        </p>
      )}
      <div className="composer-notices">
        {chat.localInferenceUnavailableAlert && (
          <Notice
            tone="warning"
            title={t("localInference.unavailable.title")}
            onDismiss={chat.dismissLocalInferenceUnavailableAlert}
            dismissLabel={t("localInference.unavailable.dismiss")}
            actions={
              <>
                {onOpenLocalSettings && (
                  <Button size="sm" onClick={onOpenLocalSettings}>
                    {t("localInference.unavailable.configure")}
                  </Button>
                )}
                <Button size="sm" onClick={chat.useConfidentialInsteadAfterLocalUnavailable}>
                  {t("localInference.unavailable.useConfidential")}
                </Button>
              </>
            }
          >
            <p>{t("localInference.unavailable.body")}</p>
          </Notice>
        )}
        {chat.sendAlert && <AlertNotice alert={chat.sendAlert} onDismiss={chat.dismissSendAlert} dismissLabel={dismiss} />}
        {chat.searchFailureAlert && <AlertNotice alert={chat.searchFailureAlert} onDismiss={chat.dismissSearchFailureAlert} dismissLabel={dismiss} />}
        {chat.agentTeamsFailureAlert && (
          <AlertNotice alert={chat.agentTeamsFailureAlert} onDismiss={chat.dismissAgentTeamsFailureAlert} dismissLabel={dismiss} />
        )}
        {chat.urlFetchFailureAlert && <AlertNotice alert={chat.urlFetchFailureAlert} onDismiss={chat.dismissUrlFetchFailureAlert} dismissLabel={dismiss} />}
        <RefineNotice />
        <ThreadQualityBanner />
        {laterNotices}
      </div>
      <SlashPalette
        state={palette}
        onPick={(entry) => {
          setDraft(entry.insert);
          area.current?.focus();
        }}
      />
      <LinkChips draft={draft} />
      <ActiveChatSharedContextChip />
      {skillChip}
      <ComposerAttachments items={chat.pendingAttachments} onRemove={chat.removePendingAttachment} />
      <div className="composer-row">
        <textarea
          ref={area}
          className={`composer-input${inputHeight !== null ? " composer-input-fixed" : ""}`}
          rows={3}
          value={draft}
          placeholder={t("composer.placeholder")}
          aria-label={t("composer.placeholder")}
          aria-controls={palette.entries.length > 0 ? palette.listId : undefined}
          aria-activedescendant={palette.entries.length > 0 ? palette.optionId(palette.highlight) : undefined}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={onKeyDown}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
          onPaste={(e) => {
            const data = e.clipboardData;
            const hasImage = Array.from(data?.items ?? []).some((i) => i.kind === "file" && i.type.startsWith("image/"));
            if (!hasImage) return;
            e.preventDefault();
            void chat.attachClipboardImages(data);
          }}
          onFocus={() => {
            chat.pinTranscriptToBottom();
            requestAnimationFrame(() => chat.pinTranscriptToBottom());
          }}
        />
        <div className="composer-buttons">
          {chat.vaultAttachmentsEnabled && (
            <Button
              variant="ghost"
              icon="plus"
              className="composer-attach"
              aria-label={t("composer.uploadDocAria")}
              title={t("composer.uploadDocTitle")}
              onClick={() => void chat.attachVaultFilesToComposer()}
            />
          )}
          {running && (
            <Button
              variant="secondary"
              icon="stop"
              className="composer-stop"
              aria-label={t("composer.stopAria")}
              title={t("composer.stopTitle")}
              onClick={chat.stopGeneration}
            >
              {t("folder.stop")}
            </Button>
          )}
          <Button
            variant="primary"
            icon="send"
            className="composer-send"
            disabled={!canSend}
            aria-label={running ? t("composer.queueAria") : t("composer.sendAria")}
            title={running ? t("composer.queueTitle") : t("composer.sendTitle")}
            onClick={() => void submit()}
          >
            {narrow ? t("composer.sendShort") : null}
          </Button>
        </div>
      </div>
      <WorkerChips />
      {!searchOff && (
        <div className="composer-search">
          <label>
            <input
              type="checkbox"
              checked={chat.threadSearchEnabled}
              aria-label={t("composer.webSearchAria")}
              onChange={(e) => void chat.setThreadSearchEnabled(e.target.checked)}
            />
            {t("composer.webSearchThread")}
          </label>
          {chat.threadSearchEnabled ? (
            <label>
              {t("composer.searchDepth")}{" "}
              <Select
                className="ui-select composer-depth"
                value={chat.threadSearchExperience}
                options={[
                  { value: "expert", label: t("composer.searchExpert") },
                  {
                    value: "research",
                    label: t("composer.searchResearch") + (!chat.researchSearchAllowed && localIntent ? t("composer.searchResearchLocal") : ""),
                    disabled: !chat.researchSearchAllowed,
                  },
                ]}
                onChoose={(v) => void chat.setThreadSearchExperience(v === "research" ? "research" : "expert")}
              />
            </label>
          ) : (
            <span className="composer-hint">{t("composer.searchDisabledHint")}</span>
          )}
          <ResearchPersonaSelect />
          {chat.threadSearchEnabled && (
            <label>
              <input
                type="checkbox"
                checked={previewQueries}
                aria-label={t("composer.previewSearchQueriesAria")}
                onChange={(e) => patchSearchSettings(searchScope, { previewSearchQueriesBeforeRun: e.target.checked })}
              />
              {t("composer.previewSearchQueries")}
            </label>
          )}
        </div>
      )}
      <AgentTeamsControl draft={draft} />
      <p className="composer-footer">{t("composer.footerHint")}</p>
    </div>
  );
}

const NO_PATH: readonly string[] = [];

/** The shared-context chip of the open chat's folder (read here, so a new chat list renders only the chip). */
function ActiveChatSharedContextChip() {
  const path = useChatSelector((s) => s.summaries.find((c) => c.id === s.activeId)?.categoryPath ?? NO_PATH);
  return <SharedContextChip path={path} />;
}
