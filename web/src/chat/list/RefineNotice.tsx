// The reminder among the composer's notices to file a chat again once it has grown well beyond
// the point at which it was filed automatically: ask the background model for a better folder,
// move it by hand, or dismiss the reminder for good; and the suggestion once it came.
import { useMemo, useState, type ComponentProps } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, Notice, Spinner } from "../../ui";
import { userTurns, refineReminderVisible } from "../pipeline/organize";
import { useChat, useChatSelector, useChatSummaries, useChatTranscript } from "../provider/ChatProvider";
import { categoryPathKey } from "../store/categoryPath";
import { buildCategoryTree, folderLabel } from "../store/folderTree";
import { MovePicker } from "./movePicker";

export function RefineNotice() {
  const { t } = useLocale();
  const chat = useChat();
  // The open chat's entry only: a new list with that entry unchanged renders nothing here.
  const summary = useChatSelector((s) => (s.activeId ? s.summaries.find((c) => c.id === s.activeId) : undefined));
  const { activeMessages } = useChatTranscript();
  const [picking, setPicking] = useState(false);
  const id = chat.activeId;
  const turns = useMemo(() => userTurns(activeMessages), [activeMessages]);
  const suggestion = chat.categoryRefineSuggestion && chat.categoryRefineSuggestion.chatId === id ? chat.categoryRefineSuggestion : null;
  const visible = refineReminderVisible(summary, turns, !id || id in chat.refineDismissals, chat.categoryRefineSuggestion !== null);
  if (!summary || (!visible && !suggestion && !picking)) return null;
  const current = summary.categoryPath?.length ? folderLabel(summary.categoryPath) : t("folder.uncategorized");
  const close = () => chat.dismissCategoryRefineReminder();
  const busy = chat.categoryRefineBusy;

  if (picking)
    return (
      <ListedMovePicker
        dialog={{ kind: "moveChat", chat: summary }}
        onClose={() => setPicking(false)}
        onChoose={(target) => {
          void chat.moveChatToFolder(summary.id, target).then(close);
        }}
      />
    );

  if (suggestion) {
    const same = categoryPathKey(suggestion.path) === categoryPathKey(summary.categoryPath);
    return (
      <Notice
        tone="info"
        title={t("folder.refineSuggestionTitle")}
        onDismiss={close}
        dismissLabel={t("common.close")}
        testId="refine-notice"
        actions={
          same ? (
            <Button size="sm" onClick={close}>
              {t("folder.refineGotIt")}
            </Button>
          ) : (
            <>
              <Button size="sm" variant="primary" disabled={busy} onClick={() => void chat.applyCategoryRefinementSuggestion()}>
                {t("folder.refineApply")}
              </Button>
              <Button size="sm" disabled={busy} onClick={close}>
                {t("folder.refineKeepCurrent")}
              </Button>
            </>
          )
        }
      >
        {same ? t("folder.refineSameAsCurrent") : t("folder.refineSuggestionBody", { current, suggested: folderLabel(suggestion.path) })}
      </Notice>
    );
  }

  const noModel = !chat.effectiveTaskModel;
  return (
    <Notice
      tone="info"
      title={t("folder.refineReminderTitle")}
      onDismiss={close}
      dismissLabel={t("common.close")}
      testId="refine-notice"
      actions={
        <>
          <Button size="sm" variant="primary" disabled={busy || noModel} title={noModel ? t("sidebar.autoOrganizeNeedTask") : undefined} onClick={() => void chat.suggestCategoryRefinementForActiveChat()}>
            {busy && <Spinner size={12} />}
            {t("folder.refineSuggest")}
          </Button>
          <Button size="sm" onClick={() => setPicking(true)}>
            {t("folder.refineMoveManually")}
          </Button>
          <Button size="sm" variant="ghost" onClick={close}>
            {t("folder.refineDismiss")}
          </Button>
        </>
      }
    >
      {t("folder.refineReminderBody", { path: current })}
    </Notice>
  );
}

/** The folder picker over the chat list's folders. */
function ListedMovePicker(props: Omit<ComponentProps<typeof MovePicker>, "tree">) {
  const chat = useChat();
  const summaries = useChatSummaries();
  const tree = useMemo(() => buildCategoryTree(summaries, chat.emptyCategoryFolders), [summaries, chat.emptyCategoryFolders]);
  return <MovePicker {...props} tree={tree} />;
}
