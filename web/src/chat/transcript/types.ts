// Props of the transcript view and the top bar. Both take plain values and callbacks so that the
// chat provider (or a test) can drive them without a context.
import type { ReactNode } from "react";
import type { ChatMessage } from "../store/chatStore";
import type { QueuedUserMessage } from "../pipeline/types";
import type { ModelEntry } from "../../models/capabilities";

export type SearchQueryState = "pending" | "searching" | "done" | "failed";

/** One search query of the running reply and how far it got. */
export interface SearchQueryProgressEntry {
  query: string;
  status: SearchQueryState;
}

/** What a saved turn seeds a skill draft with. */
export interface SaveTurnAsSkill {
  userText: string;
  assistantText: string;
}

export interface TranscriptViewProps {
  /** The open chat (null: no chat open). Scroll pinning resets when it changes. */
  activeChatId: string | null;
  /** Title of the open chat, for skill drafts. */
  chatTitle?: string | null;
  /** The open chat's messages in transcript order. */
  messages: readonly ChatMessage[];
  isSending: boolean;
  streamingChatId: string | null;
  streamingAssistantMessageId: string | null;
  /** The one-line status of the running reply. */
  sendStatus: string | null;
  queuedUserMessages: readonly QueuedUserMessage[];
  searchQueryProgress?: readonly SearchQueryProgressEntry[];
  /** Worker chips of an agent team run, drawn by that feature. */
  agentWorkerProgress?: ReactNode;
  /** Detail block of an agent-team reply, drawn by that feature. */
  renderAgentTeamDetail?: (message: ChatMessage) => ReactNode;
  /** Skill features on: "Save as skill" is offered. */
  tamberloEnabled?: boolean;

  /** Welcome chips and follow-up questions send their text. */
  onSend(text: string, options?: { agentTeams?: boolean }): void;
  onRegenerate(assistantMessageId: string): void;
  onContinue(assistantMessageId: string): void;
  /** Removal is confirmed by the view first; failures are the caller's to alert. */
  onRemoveResponse(chatId: string, assistantMessageId: string): void | Promise<void>;
  onRemoveRound(chatId: string, assistantMessageId: string): void | Promise<void>;
  onUpdateQueued(id: string, text: string): void;
  onRemoveQueued(id: string): void;
  onMoveQueued(id: string, direction: "up" | "down"): void;
  /** Puts text on the composer ("Edit message" of a blocked prompt). */
  onPrefillComposer?(text: string): void;
  /** Asks for safer wording of a blocked prompt; resolves true when it succeeded. */
  onSuggestSaferWording?(assistantMessageId: string): Promise<boolean>;
  onSaveAsSkill?(turn: SaveTurnAsSkill): void;
  /** Opens an http(s) address outside the program (default: the link opener). */
  onOpenLink?(url: string): void;
  /** Hands the view's pin-to-bottom function to the provider; returns the unregister function. */
  registerPinHandler?(handler: (() => void) | null): (() => void) | void;
  /**
   * Hands the view's writer of a reply's first words into its row, drawn empty so far, to the
   * provider; returns the unregister function.
   */
  registerFirstTextWriter?(writer: ((messageId: string, text: string) => boolean) | null): (() => void) | void;
  /** Clipboard write (default: the page's clipboard). */
  writeClipboard?(text: string): Promise<void>;
  /** Clock for the message times (default Date.now). */
  now?: () => number;
}

/** One entry of the local route's model list when several servers are listed. */
export interface LocalModelEntry {
  endpointId: string;
  endpointLabel: string;
  baseUrl: string;
  model: string;
  modelProvider: string;
}

/** One hosted engine with its models. */
export interface ConfidentialEngine {
  engine_id: string;
  models: string[];
  healthy: boolean;
}

export interface ChatTopBarProps {
  /** The route the next message takes. */
  route: "local" | "confidential";
  narrow?: boolean;

  // Local route
  chatModels: readonly string[];
  chatModel: string | null;
  chatModelProvider: string;
  /** Capability entries for the vision mark. */
  modelCatalog?: readonly ModelEntry[];
  localModelEntries?: readonly LocalModelEntry[];
  localChatEndpointId?: string | null;
  chatApiError: string | null;
  chatApiBase: string;
  onSelectModel(model: string): void;
  onSelectLocalEntry?(endpointId: string, model: string): void;

  // Confidential route
  confidentialEngines?: readonly ConfidentialEngine[];
  confidentialEngineId?: string | null;
  confidentialEnginesError?: string | null;
  onSelectEngineModel?(engineId: string, model: string): void;

  onRefresh(): void;
  onOpenHelp(): void;
  /** The trust and route chip, drawn by the attestation feature. */
  trustChip?: ReactNode;
  /** Narrow windows: the menu button. */
  onOpenMenu?(): void;
}
