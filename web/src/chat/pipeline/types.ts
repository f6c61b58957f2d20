// Records the send pipeline passes around, and the seams through which the features built
// elsewhere (web search, page fetches, tools, content guard, agent teams, shared context,
// attachments, the confidential route, sign-in stashes, slash help, metrics) join a send.
import type { ChatMessage } from "../store/chatStore";
import type { ModelHistoryMessage } from "./replyCompleteness";
import type { Sampling } from "../../models/requestOptions";
import type { ReplyGrowth } from "../../models/thinking";
import type { LinkDocumentExtractor } from "../../search";
import type { ResearchPrompt } from "../../account/identity/serverConfig";

/** A file staged on the composer (filled by the attachment feature). */
export interface PendingAttachment {
  fileId: string;
  fileName: string;
  scope: "chat" | "team";
  chatId?: string;
  manifest?: Record<string, unknown> & { textQuality?: unknown; modality?: unknown };
}

/** A skill attached to a message. */
export interface SkillRecord {
  id?: string;
  title: string;
  description: string;
  steps: string[];
  semver?: string;
  /** A local draft not yet published. */
  draft?: boolean;
  /** A draft made from a published skill: that skill's id. */
  publishedSkillId?: string;
}

export interface SendOptions {
  targetChatId?: string | null;
  skipAddUser?: boolean;
  insertAssistantAfterMessageId?: string | null;
  skill?: SkillRecord | null;
  attachments?: PendingAttachment[];
  assistantContinuedFrom?: { chatId: string; title: string } | null;
  agentTeams?: boolean | null;
  skipSearch?: boolean;
}

export interface SendJob {
  id: string;
  text: string;
  targetChatId: string | null;
  newChatTargetCategoryPath: string[] | null;
  skipAddUser: boolean;
  insertAssistantAfterMessageId: string | null;
  pendingSkill: SkillRecord | null;
  pendingAttachments: PendingAttachment[];
  assistantContinuedFrom: { chatId: string; title: string } | null;
  agentTeams: boolean | null;
  skipSearch: boolean;
}

export interface QueuedUserMessage {
  id: string;
  text: string;
}

export interface AlertRecord {
  title: string;
  body: string;
  /** The raw text of a failure the body tells in words, shown behind "Details". */
  detail?: string;
  /** The local server that could not be reached: the alert goes once that server answers again. */
  server?: string;
}

/** What a seam sees of the job being sent. */
export interface SendContext {
  chatId: string;
  placeholderId: string;
  text: string;
  job: SendJob;
  history: ModelHistoryMessage[];
  messages: ChatMessage[];
  model: string;
  baseUrl: string;
  transport: "local" | "hosted";
  signal: AbortSignal;
  setStatus(text: string | null): void;
  setAlert(kind: "search" | "urlFetch" | "agentTeams", alert: AlertRecord | null): void;
}

/** Result of a seam that may stop the run after writing its own reply text. */
export interface SeamStop {
  /** The final text for the placeholder. */
  replyText: string;
  /** Whether queued messages stay queued (true) or are dropped. */
  keepQueue: boolean;
  /** Put the user's text back on the composer (and drop the round). */
  restoreComposer?: boolean;
  /** Put the message's attachments back on the composer (the reply keeps its text). */
  restoreAttachments?: boolean;
  /** An alert shown above the composer. */
  alert?: AlertRecord;
}

export interface SearchOutcome {
  /** Markdown added to the history before the model call. */
  injected?: string;
  hits?: Array<{ title: string; url: string; snippet?: string }>;
  /** The pause before the model call, in ms (120, 150 or 110 as the search found). */
  settleMs?: number;
  stop?: SeamStop;
}

export interface ModelStreamRequest {
  chatId: string;
  model: string;
  history: Array<ModelHistoryMessage & { tool_calls?: readonly unknown[]; tool_call_id?: string; name?: string }>;
  /** Penalties of the thread-quality rules, when any. */
  sampling?: Sampling | null;
  signal: AbortSignal;
  /** The web tools offered to the model, and the tool choice of this round. */
  tools?: unknown[];
  toolChoice?: string;
  /** Inputs of the thinking decision: a research-depth search, an agent team at work. */
  researchActive?: boolean;
  agentTeamsActive?: boolean;
  /**
   * Awaited by the transports: the next piece is read once the shown text has been checked.
   * `added`, when given, is what `text` adds to the text of the call before (see `ReplyGrowth`).
   */
  onDelta(text: string, added?: ReplyGrowth): void | Promise<void>;
  /** Asked before each part of the reply is read: a wait for the page's next task, or null to go on. */
  pace?: () => Promise<void> | null;
  onStatus(text: string): void;
}

/** A folder moved under another (`target`, the root when empty) or renamed. */
export type FolderChange = { kind: "move"; source: string[]; target: string[] } | { kind: "rename"; source: string[]; newName: string };

/** How an agent team answered a send. */
export type AgentTeamSendResult =
  | { kind: "fallback" }
  | { kind: "refused"; alert: AlertRecord }
  /** The synthesized reply with its meta comment (team detail, source catalog). */
  | { kind: "done"; text: string }
  | { kind: "failed"; error: unknown };

export interface SendExtensions {
  /** Slash help: "quick" opens the help sheet, "ask" with a question asks it. */
  helpCommand?(text: string): { mode: "quick" } | { mode: "ask"; question: string } | null;
  openHelpSheet?(request: { mode: "quick" } | { mode: "ask"; question: string }): void;
  /** Keeps a message across a sign-in (confidential route without a session). */
  stashForSignIn?(stash: { text: string; skill: SkillRecord | null; attachments: PendingAttachment[]; chatId?: string; skipAddUser?: boolean; regenerateMessageId?: string }): void;
  /**
   * The account's session after the gateway refused a confidential request: `refresh` reads the
   * access token from the token store again and refreshes the session (true when it holds);
   * `signOut` ends it.
   */
  session?: { refresh(): Promise<boolean>; signOut(): void };
  /** Settles when the attachment ingest chain has. */
  attachmentIngestChain?(): Promise<void>;
  /** Web addresses in the user's text (the page fetch feature). */
  detectUrls?(text: string): Array<{ url: string; displayUrl?: string }>;
  /**
   * Renders ahead what a user's message being stored will show (its stored content), while the
   * command that stores it runs.
   */
  drawAhead?(content: string): void;
  /** Fire-and-forget metrics records. */
  recordQueryMetrics?(chatId: string, text: string): void;
  recordSkillAttachMetric?(skill: SkillRecord): void;
  /** The confidential route: trust gate and encrypted stream. */
  confidential?: {
    isActive(): boolean;
    /** The chosen engine, named in the status line. */
    engineId?(): string;
    trustGate(ctx: SendContext): Promise<{ ok: true } | { ok: false; message: string }>;
    /** Whether the crypto port can be had (no encrypted request goes out without it). */
    cryptoReady?(): Promise<boolean>;
    stream(ctx: SendContext, req: ModelStreamRequest): Promise<{ text: string; toolCalls?: unknown[]; finishReason?: string }>;
  };
  searchAugmentation?(ctx: SendContext): Promise<SearchOutcome | null>;
  sharedContext?(ctx: SendContext): Promise<string | null>;
  /** Moves the shared-context packs of a folder that moved or was renamed. */
  remapSharedContext?(change: FolderChange): Promise<number>;
  urlFetch?(ctx: SendContext): Promise<{ context: string | null; stop?: SeamStop } | null>;
  /** Document extraction for the files behind the links of a message (PDF, DOCX, pictures). */
  extractLinkedDocument?: LinkDocumentExtractor;
  /** Whether the send's model takes pictures, so the pictures of fetched documents go with the message. */
  linkVisionAllowed?: (ctx: SendContext) => boolean;
  /** The attachments' block for the user's message, and the pictures (base64 with their type) that go with it. */
  attachmentsBlock?(ctx: SendContext): Promise<{ block: string | null; images?: Array<{ data: string; mime: string }>; stop?: SeamStop } | null>;
  /** Whether the content guard checks this send (both checks are skipped when it answers false). */
  contentGuardEnabled?(): boolean;
  /** The guard's check of the message list; a block may also be raised as GuardBlockedError / GuardNotConfiguredError. */
  contentGuardInput?(ctx: SendContext): Promise<{ blocked: false } | { blocked: true; replyText: string }>;
  /** The guard's check of the reply so far (answer without thinking); raises GuardBlockedError when blocked. */
  contentGuardStream?(ctx: SendContext, assistantText: string): Promise<void>;
  /** A safer wording of a blocked message (raises SuggestSaferWordingError-like errors with a `code`). */
  rewriteBlockedText?(req: {
    userText: string;
    categories: string[];
    taskModel: string;
    signal: AbortSignal;
    /** The task model's one-shot completion on the current route. */
    complete(req: { model: string; messages: Array<{ role: string; content: string }>; signal: AbortSignal; timeoutMs: number }): Promise<string>;
  }): Promise<string>;
  /** The status text of a failed rewrite. */
  rewriteFailureText?(err: unknown): string;
  /** Agent teams: whether this send is answered by a team, and the run (confidential route only). */
  agentTeam?: {
    wanted(ctx: SendContext): boolean;
    /** `onDelta` is awaited: the content guard checks each update before it is shown. */
    run(ctx: SendContext, onDelta: (text: string, added?: string) => void | Promise<void>): Promise<AgentTeamSendResult>;
  };
  /** Whether the account may use research depth on the confidential route (remote configuration). */
  researchSearchAllowed?(): boolean;
  /** The research prompts offered (remote configuration; the built-in list without it). */
  researchPromptCatalog?(): ResearchPrompt[];
  /** Files a chat into a folder after a reply. */
  autoCategorizeAfterSend?(chatId: string, messages: ChatMessage[], signal: AbortSignal): Promise<void>;
}
