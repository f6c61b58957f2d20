// Edits of the open transcript: a reply generated again or continued, and a reply or a whole
// round removed (the view changes at once and comes back when the store refuses).
import { continuePrompt } from "../../i18n/replyNotices";
import { parseUserMeta } from "../store/messageMeta";
import { canContinue } from "./replyCompleteness";
import type { ChatMessage } from "../store/chatStore";
import { errorMessage, type EngineCore } from "./engineCore";
import { indexOfMessage, reserveInsertionSlot } from "./insertionSlot";
import type { PendingAttachment, SendOptions } from "./types";

/** Attachments of a stored user message, as the composer would stage them. */
export function attachmentsFromUserMessage(content: string, chatId: string): PendingAttachment[] {
  return (parseUserMeta(content).meta.attachments ?? []).map((a) => ({
    fileId: a.fileId,
    fileName: a.fileName,
    scope: "chat" as const,
    chatId,
    manifest: { fileId: a.fileId, fileName: a.fileName, textQuality: a.textQuality, modality: a.modality },
  }));
}

export class TranscriptEdits {
  constructor(
    private readonly core: EngineCore,
    private readonly send: (text: string, options: SendOptions) => Promise<boolean>,
  ) {}

  regenerateAssistantMessage = async (assistantId: string): Promise<void> => {
    const c = this.core;
    const chatId = c.state.activeId;
    if (!chatId || c.running) return;
    const messages = c.transcript.activeMessages;
    const i = indexOfMessage(messages, assistantId);
    if (i < 0 || messages[i]!.role !== "assistant") return;
    const user = [...messages.slice(0, i)].reverse().find((m) => m.role === "user");
    if (!user) return;
    const text = parseUserMeta(user.content).body.trim();
    if (!text) return;
    await this.deleteRange(chatId, i, i, messages);
    await this.send(text, {
      skipAddUser: true,
      insertAssistantAfterMessageId: user.id,
      targetChatId: chatId,
      // The turn keeps its own files, not whatever is staged on the composer now.
      attachments: attachmentsFromUserMessage(user.content, chatId),
    });
  };

  continueAssistantMessage = async (assistantId: string): Promise<void> => {
    const c = this.core;
    const chatId = c.state.activeId;
    if (!chatId || c.running) return;
    const messages = c.transcript.activeMessages;
    const i = indexOfMessage(messages, assistantId);
    const reply = messages[i];
    if (!reply || reply.role !== "assistant" || !canContinue(reply.content)) return;
    const prompt = continuePrompt(c.deps.locale());
    const slot = await reserveInsertionSlot(c.deps.store, chatId, messages, reply.id, Math.floor(c.deps.now()), (m, d) => c.log("warn", m, d));
    const stored = await c.deps.store.addMessage(chatId, { role: "user", content: prompt, timestamp: slot.timestamp });
    const user = [...messages.slice(0, i)].reverse().find((m) => m.role === "user");
    await c.reloadMessages(chatId);
    await this.send(prompt, {
      targetChatId: chatId,
      skipAddUser: true,
      insertAssistantAfterMessageId: stored.id,
      skipSearch: true,
      attachments: user ? attachmentsFromUserMessage(user.content, chatId) : [],
    });
  };

  removeAssistantMessage = async (chatId: string, messageId: string): Promise<void> => {
    await this.removeReplyOrRound(chatId, messageId, false);
  };

  removeConversationRound = async (chatId: string, assistantId: string): Promise<void> => {
    await this.removeReplyOrRound(chatId, assistantId, true);
  };

  private async removeReplyOrRound(chatId: string, messageId: string, round: boolean): Promise<void> {
    const c = this.core;
    if (!chatId) return;
    const title = c.t(round ? "alert.couldNotRemoveRoundTitle" : "alert.couldNotRemoveResponseTitle");
    try {
      if (c.running && c.state.streamingChatId === chatId) throw new Error(c.t("chat.error.generatingReply"));
      const messages = await c.messagesOf(chatId);
      const i = indexOfMessage(messages, messageId);
      if (i < 0 || messages[i]!.role !== "assistant") throw new Error(c.t("chat.error.assistantNotFound"));
      let start = i;
      if (round) {
        for (let k = i - 1; k >= 0; k--) {
          if (messages[k]!.role === "user") {
            start = k;
            break;
          }
        }
      }
      await this.deleteRange(chatId, start, i, messages);
    } catch (err) {
      c.reportAlert(title, errorMessage(err));
    }
  }

  /** Removes the round of a placeholder (the nearest user message before it through it). */
  async dropRound(chatId: string, placeholderId: string): Promise<void> {
    const c = this.core;
    const messages = await c.deps.store.getMessages(chatId);
    const end = indexOfMessage(messages, placeholderId);
    if (end < 0) return;
    let start = end;
    for (let i = end - 1; i >= 0; i--) {
      if (messages[i]!.role === "user") {
        start = i;
        break;
      }
    }
    await this.deleteRange(chatId, start, end, messages).catch((e: unknown) => c.log("warn", "preview edit message rollback failed", errorMessage(e)));
  }

  /**
   * Removes messages first..last (indexes into `messages`, first <= last, as each caller finds
   * them there): the view changes at once and comes back when the store refuses.
   */
  private async deleteRange(chatId: string, first: number, last: number, messages: ChatMessage[]): Promise<void> {
    const c = this.core;
    const open = c.state.activeId === chatId;
    if (open) {
      c.loadGeneration++;
      c.showMessages([...messages.slice(0, first), ...messages.slice(last + 1)]);
    }
    try {
      await c.deps.store.deleteMessageRange(chatId, messages[first]!.id, messages[last]!.id);
    } catch (err) {
      if (open && c.state.activeId === chatId) c.showMessages(messages);
      throw err;
    }
    void c.reloadSummariesQuietly("reloadSummaries after delete range");
  }
}
