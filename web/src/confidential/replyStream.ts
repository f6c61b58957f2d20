// Reading a confidential reply: the NDJSON stream (transcript header, status lines, the engine's
// key share, encrypted frames, trailer) or the older single JSON object, from the text pieces of
// the native streaming POST. Every frame is checked against the signed transcript before it is
// decrypted; the decrypted text is either structured delta frames or plain reply text.
import { translate } from "../i18n/translate";
import { lengthBefore, THINKING_MARKER_BLOCK, ThinkTagsFollower, type ReplyGrowth } from "../models/thinking";
import { hasLimitNotice, limitNotice } from "../transport/guards/notices";
import { RepeatWatch, StopOnRepeatDetector } from "../transport/guards/stopOnRepeat";
import {
  applyOpenAiDelta,
  composeReplyText,
  finishToolCalls,
  reasoningPiece,
  type StreamState,
  type ToolAccumulator,
  type ToolCall,
} from "../transport/local/chatStream";
import { logStreamDebug } from "../transport/nativeVrimHttp";
import { epochUsageSigningKey } from "../trust/epochEvidence";
import { readStoredEngineTrust } from "../trust/store";
import { trustPorts } from "../trust/ports";
import { decodeBase64Url, ResponseTranscriptVerifier, TranscriptError, type TranscriptExpectations, type TranscriptHeader } from "./transcript";
import type { ConfidentialCryptoPort, VrimEnvelope } from "./cryptoPort";

export interface StatusLine {
  kind: "status";
  phase: string;
  detail?: string;
  mode?: string;
}
export type StreamLine =
  | StatusLine
  | { kind: "trailer"; usageReport?: string }
  | { kind: "server_share"; serverShare: string }
  | { kind: "frame"; seq: number; ciphertext: string; final: boolean; chain?: string };

export interface ReplyStats {
  sawServerShare: boolean;
  ciphertextFrames: number;
  statusPhases: string[];
  statusDetails: string[];
  parsedLines: number;
  finishReason?: string;
  toolCalls?: ToolCall[];
}

export interface ReplyResult {
  text: string;
  finishReason?: string;
  toolCalls: ToolCall[];
  /**
   * How the reply was checked: "verified" when a signed transcript reached its final frame,
   * "cut_short" when the transcript ended without it (the text is kept but incomplete),
   * "unverified" for the older single-JSON form, which carries no transcript, and "stopped"
   * when the repetition guard ended the reply (the frames read until then were checked).
   */
  transcript: "verified" | "cut_short" | "unverified" | "stopped";
}

export interface ReplyOptions {
  crypto: ConfidentialCryptoPort;
  engineId: string;
  signal?: AbortSignal;
  onStatus?: (line: StatusLine) => void;
  /**
   * The reply so far, each time it changed; `added`, when given, is what it adds to the text of
   * the call before (see `ReplyGrowth`: at its end, or at the end of its thinking while the reply
   * is its thinking alone).
   */
  onDelta?: (text: string, added?: ReplyGrowth) => void | Promise<void>;
  /** Asked before each line of the stream is read: a wait for the page's next task, or null to go on. */
  pace?: () => Promise<void> | null;
}

export interface TranscriptKey {
  publicKey: Uint8Array;
  expectations: TranscriptExpectations;
}

const SHOWN_PHASES = new Set([
  "mode",
  "search_query",
  "fetch_page",
  "fetch_url",
  "process_pages",
  "thinking",
  "streaming",
  "edit_image",
  "edit_image_save",
  "edit_image_done",
  "agent_plan",
  "agent_worker",
  "agent_synthesize",
]);

export function isShownStatusPhase(line: StatusLine): boolean {
  return SHOWN_PHASES.has(line.phase);
}

export class VrimStreamEmptyError extends Error {
  readonly stats: ReplyStats;
  constructor(stats: ReplyStats) {
    super(emptyReplyMessage(stats));
    this.name = "VrimStreamEmptyError";
    this.stats = stats;
  }
}

/** Stops reading: the repetition guard cut the reply; `finalText` is what stays. */
class StopOnRepeatSignal extends Error {
  constructor(readonly finalText: string) {
    super("stop on repeat");
    this.name = "StopOnRepeatSignal";
  }
}

function abortError(): DOMException {
  return new DOMException("Aborted", "AbortError");
}

const en = (key: string, values?: Record<string, string>) => translate("en", key, values);

function emptyReplyMessage(stats: ReplyStats): string {
  if (!stats.sawServerShare && stats.statusPhases.length > 0) return en("confidential.vrimEmpty.statusOnly");
  if (stats.sawServerShare && stats.ciphertextFrames === 0) {
    let reason = stats.finishReason;
    if (!reason) {
      const d = stats.statusDetails.find((x) => x.startsWith("empty_completion:"));
      if (d !== undefined) reason = d.slice("empty_completion:".length).trim() || "unknown";
    }
    let hint = "";
    if (reason) hint = en("confidential.vrimEmpty.reasonFinish", { reason });
    else if (stats.statusPhases.includes("streaming")) hint = "";
    else if (stats.statusPhases.includes("thinking")) hint = en("confidential.vrimEmpty.reasonNoTokens");
    return en("confidential.vrimEmpty.emptyCompletion", { reasonHint: hint });
  }
  if (stats.ciphertextFrames > 0) return en("confidential.vrimEmpty.noReadableText");
  return en("confidential.vrimEmpty.noReplyData");
}

export function finishReasonFromDetail(detail: string | undefined): string | undefined {
  const d = (detail ?? "").trim();
  if (!d) return undefined;
  const m = /(?:empty_completion|finish_reason|done_reason)\s*[=:](.+)/i.exec(d);
  if (m) return (m[1] ?? "").trim() || undefined;
  const w = d.toLowerCase();
  return ["length", "stop", "content_filter", "tool_calls"].includes(w) ? w : undefined;
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function parseJsonLine(line: string): Record<string, unknown> | null {
  const t = line.trim();
  if (!t.startsWith("{")) return null;
  try {
    const v: unknown = JSON.parse(t);
    return isObj(v) ? v : null;
  } catch {
    return null;
  }
}

export function parseTranscriptHeader(line: string): TranscriptHeader | null {
  const o = parseJsonLine(line);
  if (!o) return null;
  const keys = ["vrim_transcript", "sig", "request_nonce", "engine_id", "epoch_id", "content_alg"] as const;
  if (!keys.every((k) => typeof o[k] === "string")) return null;
  return o as unknown as TranscriptHeader;
}

export function parseReplyLine(line: string): StreamLine | null {
  const o = parseJsonLine(line);
  if (!o || o.vrim_stream !== "1.0") return null;
  if (o.type === "trailer") return { kind: "trailer", ...(typeof o.usage_report === "string" ? { usageReport: o.usage_report } : {}) };
  if (o.type === "status" && typeof o.phase === "string") {
    const s: StatusLine = { kind: "status", phase: o.phase };
    if (typeof o.detail === "string") s.detail = o.detail;
    if (typeof o.mode === "string") s.mode = o.mode;
    return s;
  }
  if (typeof o.server_share === "string") return { kind: "server_share", serverShare: o.server_share };
  if (typeof o.seq === "number" && typeof o.ciphertext === "string") {
    return { kind: "frame", seq: o.seq, ciphertext: o.ciphertext, final: o.final === true, ...(typeof o.chain === "string" ? { chain: o.chain } : {}) };
  }
  return null;
}

const VRIM_STREAM_KEY = '"vrim_stream"';

export function isVrimNdjsonReply(contentType: string | null, text: string): boolean {
  if ((contentType ?? "").includes("application/vrim+json-stream")) return true;
  const t = text.trim();
  if (t.includes(VRIM_STREAM_KEY)) return true;
  if (t.startsWith("{")) {
    const first = t.split(/\r?\n/).find((l) => l.trim() !== "") ?? t;
    try {
      const v: unknown = JSON.parse(first);
      if (isObj(v)) {
        if (v.vrim_stream === "1.0") return true;
        if ("chunks" in v || ("server_share" in v && !("vrim_stream" in v))) return false;
      }
    } catch {
      if (first.includes(VRIM_STREAM_KEY)) return true;
    }
  }
  const ct = (contentType ?? "").toLowerCase();
  if (ct.includes("application/json") && !ct.includes("stream") && !ct.includes("ndjson")) return false;
  return ct === "" || ct.includes("ndjson") || ct.includes("vrim+json");
}

// ---- Plaintext ---------------------------------------------------------------------------------

export interface ReplyPlaintextState {
  streamState: StreamState;
  legacyAcc: string;
  structuredRest: string;
  finishReason?: string;
  toolAcc: Map<number, ToolAccumulator>;
  /**
   * What the last display added to the display before it (at its end, or to its thinking while
   * both are a reply's thinking alone); null when it changed otherwise (or is the first).
   */
  added: ReplyGrowth | null;
  /** The form of the last display ("" before the first). */
  shownForm: "" | "frames" | "plain";
  /** The think tags of the plain text, followed as it grows. */
  plainTags: ThinkTagsFollower;
}

export function newReplyPlaintextState(): ReplyPlaintextState {
  return {
    streamState: { thinking: "", answer: "" },
    legacyAcc: "",
    structuredRest: "",
    toolAcc: new Map(),
    added: null,
    shownForm: "",
    plainTags: new ThinkTagsFollower(),
  };
}

/**
 * Notes what the display given added to the one before: `grown`, what it grew by in its form
 * (null when it changed otherwise), when the one before was of the same form.
 */
function noteShown(state: ReplyPlaintextState, form: "frames" | "plain", grown: ReplyGrowth | null): void {
  state.added = state.shownForm === form ? grown : null;
  state.shownForm = form;
}

/** End index (exclusive) of the JSON object starting at `start`, or -1 when it is not complete. */
function objectEnd(text: string, start: number): number {
  let depth = 0;
  let inString = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === "\\") i++;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === "{") depth++;
    else if (c === "}") {
      depth--;
      if (depth === 0) return i + 1;
    }
  }
  return -1;
}

export function decodeReplyPlaintext(text: string, state: ReplyPlaintextState): { display: string; finishReason?: string; toolCalls?: ToolCall[] } {
  const all = state.structuredRest + text;
  const frames: { delta: Record<string, unknown>; finish?: string }[] = [];
  let rest = "";
  let legacy = false;
  let i = 0;
  for (;;) {
    while (i < all.length && /\s/.test(all[i] as string)) i++;
    if (i >= all.length) break;
    if (all[i] !== "{") {
      if (frames.length === 0) legacy = true;
      break;
    }
    const end = objectEnd(all, i);
    if (end < 0) {
      rest = all.slice(i);
      break;
    }
    let obj: unknown;
    try {
      obj = JSON.parse(all.slice(i, end));
    } catch {
      if (frames.length === 0) legacy = true;
      break;
    }
    const choice = isObj(obj) && obj.type === "openai_delta" && Array.isArray(obj.choices) ? obj.choices[0] : undefined;
    if (!isObj(choice)) {
      if (frames.length === 0) legacy = true;
      break;
    }
    const fr = choice.finish_reason;
    const finish = typeof fr === "string" && fr.trim() !== "" && fr !== "null" ? fr.trim() : undefined;
    frames.push({ delta: isObj(choice.delta) ? choice.delta : {}, ...(finish ? { finish } : {}) });
    i = end;
  }
  if (!legacy) {
    state.structuredRest = rest;
    const s = state.streamState;
    const thinkingBefore = s.thinking.length;
    // Whether the display before was the thinking alone (followed by the marker block).
    const aloneBefore = thinkingBefore > 0 && s.answer === "";
    // What the frames added to the end of the answer and of the thinking: a piece merged in is
    // either added to it or, resent whole, begins with it.
    let grown = "";
    let thought = "";
    for (const f of frames) {
      if (f.finish) state.finishReason = f.finish;
      const answerBefore = s.answer.length;
      const thoughtBefore = s.thinking.length;
      applyOpenAiDelta(f.delta, s, state.toolAcc);
      if (s.answer.length !== answerBefore) {
        const piece = f.delta.content as string;
        grown += s.answer.length === answerBefore + piece.length ? piece : piece.slice(answerBefore);
      }
      if (s.thinking.length !== thoughtBefore) {
        const piece = reasoningPiece(f.delta);
        thought += s.thinking.length === thoughtBefore + piece.length ? piece : piece.slice(thoughtBefore);
      }
    }
    if (frames.length > 0 || rest !== "" || s.thinking || s.answer || state.toolAcc.size > 0) {
      // The thinking comes first: once it grew, the text is no longer the one before followed by
      // more, unless both are the thinking alone (then the thinking grew by what came).
      const display = composeReplyText(s);
      noteShown(state, "frames", aloneBefore && s.answer === "" ? { thinking: thought } : s.thinking.length === thinkingBefore ? grown : null);
      return { display, ...(state.finishReason ? { finishReason: state.finishReason } : {}), toolCalls: finishToolCalls(state.toolAcc) };
    }
  }
  state.structuredRest = "";
  state.legacyAcc += text;
  const plain = state.plainTags.normalize(state.legacyAcc, text);
  noteShown(state, "plain", plain.added ?? null);
  return { display: plain.text, ...(state.finishReason ? { finishReason: state.finishReason } : {}) };
}

// ---- Transcript key ----------------------------------------------------------------------------

export function transcriptKeyForEngine(engineId: string, requestEnvelope: VrimEnvelope): TranscriptKey | null {
  const stored = readStoredEngineTrust(engineId);
  if (!stored) return null;
  const bundle = stored.trustBundle ?? (stored as unknown as VerifiedTrustBundleLike);
  const text = (epochUsageSigningKey(bundle) ?? bundle.identity?.ed25519_public ?? "").trim();
  if (!text) return null;
  let key: Uint8Array;
  try {
    key = decodeBase64Url(text);
  } catch {
    return null;
  }
  if (key.length !== 32) return null;
  return { publicKey: key, expectations: { request_nonce: requestEnvelope.nonce, engine_id: bundle.engine_id, epoch_id: bundle.epoch_id } };
}
type VerifiedTrustBundleLike = NonNullable<ReturnType<typeof readStoredEngineTrust>>["trustBundle"];

// ---- Lines -------------------------------------------------------------------------------------

function statsSnapshot(stats: ReplyStats, path: string, started: number, aborted: boolean): Record<string, unknown> {
  return {
    path,
    elapsedMs: trustPorts().now() - started,
    aborted,
    ciphertextFrames: stats.ciphertextFrames,
    parsedLines: stats.parsedLines,
    sawServerShare: stats.sawServerShare,
    finishReason: stats.finishReason ?? null,
    statusPhases: stats.statusPhases.slice(-8),
    statusDetails: stats.statusDetails.slice(-8).map((d) => d.slice(0, 80)),
  };
}

export interface ReplyLineHandler {
  /** Reads a line and waits until it and every line before it were used. */
  handleLine(line: string): Promise<void>;
  /**
   * Reads a line without waiting for its use: a frame's decryption starts at once and its text is
   * used after the lines before it. Waits only while the look-ahead is full; throws the failure
   * of a line read before.
   */
  readLine(line: string): Promise<void>;
  /** Rejects with the failure of a line read ahead, when one fails; never resolves. */
  readonly failed: Promise<never>;
  /** Waits until every line read was used; throws the failure of one. */
  drain(): Promise<void>;
  /** Waits until every line read was used and for the transcript header's check; throws their failure. */
  settle(): Promise<void>;
  /** Drops the lines read ahead and not yet used; waits for the decryptions they started. */
  close(): Promise<void>;
  /** Ends the transcript; true when it reached its final frame. */
  finishTranscript(): boolean;
  hasTranscript(): boolean;
}

/**
 * Hands a reply's decoded displays on past the repetition guard, each with what it added when the
 * display before it was handed on too. `deliver` answers the cut text when the guard stopped the
 * reply (that text is handed on instead), null otherwise.
 */
function displayDeliverer(plain: ReplyPlaintextState, onDelta: (text: string, added?: ReplyGrowth) => void | Promise<void>) {
  const watch = new RepeatWatch();
  // Whether the last display decoded was delivered (what the next one adds is told against it).
  let lastDelivered = true;
  return {
    /** A decoded piece that shows nothing yet (a structured frame not complete). */
    skip(): void {
      lastDelivered = false;
    },
    async deliver(display: string): Promise<string | null> {
      const added = lastDelivered ? plain.added : null;
      lastDelivered = true;
      // A reply of thinking alone is checked from what its thinking grew by.
      const told = added === null ? {} : typeof added === "string" ? { appended: added } : { appended: added.thinking, markerBlock: THINKING_MARKER_BLOCK };
      const guard = StopOnRepeatDetector(display, { transport: "vrim", watch, ...told });
      if (guard.stopped) {
        await onDelta(guard.text);
        return guard.text;
      }
      await (added !== null ? onDelta(display, added) : onDelta(display));
      return null;
    },
  };
}

export interface ReplyLineOptions {
  /** Runs after each line's use, in order. */
  afterLine?: () => Promise<void>;
  /** Checked after each line's use. */
  signal?: AbortSignal;
  /** How many frames may be decrypted ahead of their use. */
  lookAhead?: number;
}

/**
 * Frames decrypted ahead of their use. Each decryption is a command of its own whose answer waits
 * while the page is busy (drawing the reply), so the frames that came meanwhile are all asked for
 * at once instead of one answer per drawing.
 */
export const DECRYPT_AHEAD = 32;

export function createReplyLineHandler(
  crypto: ConfidentialCryptoPort,
  clientSession: number,
  requestEnvelope: VrimEnvelope,
  onStatus: ReplyOptions["onStatus"],
  transcript: TranscriptKey | null,
  stats: ReplyStats,
  onDelta: (text: string, added?: ReplyGrowth) => Promise<void>,
  options: ReplyLineOptions = {},
): ReplyLineHandler {
  let serverShare: string | null = null;
  const queue: { seq: number; ciphertext: string }[] = [];
  // The header's check runs while the lines after it are read and the first frame is decrypted;
  // no frame's text is used before it has passed. Status lines are not part of the signed
  // transcript (whoever could forge one after a good header can forge one before it), so they
  // do not wait for it.
  let verifying: Promise<ResponseTranscriptVerifier> | null = null;
  let verifier: ResponseTranscriptVerifier | null = null;
  const headerChecked = async () => {
    if (verifying) verifier = await verifying;
  };
  let checks: Promise<void> = Promise.resolve();
  const plain = newReplyPlaintextState();
  const shown = displayDeliverer(plain, onDelta);
  const lookAhead = Math.max(1, options.lookAhead ?? DECRYPT_AHEAD);

  // The lines' uses, one after another in the order read; a failure skips every use after it.
  let tail: Promise<void> = Promise.resolve();
  let closed = false;
  let rejectFailed: (err: unknown) => void = () => {};
  const failed = new Promise<never>((_resolve, reject) => {
    rejectFailed = reject;
  });
  failed.catch(() => {});
  // The uses of the frames whose decryption started, oldest first, and those decryptions.
  const ahead: Promise<void>[] = [];
  const decrypting = new Set<Promise<unknown>>();

  const inTurn = (use: () => Promise<void>): Promise<void> => {
    const done = tail.then(async () => {
      if (closed) return;
      await use();
      if (closed) return;
      await options.afterLine?.();
      if (options.signal?.aborted) throw abortError();
    });
    done.catch((err: unknown) => {
      if (!closed) rejectFailed(err);
      closed = true;
    });
    tail = done;
    return done;
  };

  const deliver = async (display: string) => {
    const cut = await shown.deliver(display);
    if (cut !== null) throw new StopOnRepeatSignal(cut);
  };

  /**
   * Starts a frame's decryption while `checked` (its transcript check) runs; its text is used in
   * turn, once both are done. Waits first while the look-ahead is full.
   */
  const decryptAhead = async (f: { seq: number; ciphertext: string }, checked: Promise<unknown> = Promise.resolve()) => {
    while (ahead.length >= lookAhead) await ahead[0];
    const text = crypto.decryptChunk({ clientSession, requestEnvelope, serverShare: serverShare as string, seq: f.seq, ciphertext: f.ciphertext });
    // A frame that fails its check is reported as that failure, whatever its decryption gave; a
    // frame dropped unused is never reported.
    const settled = text.then(
      () => {},
      () => {},
    );
    decrypting.add(settled);
    void settled.then(() => decrypting.delete(settled));
    checked.catch(() => {});
    const used = inTurn(async () => {
      try {
        await checked;
      } catch (err) {
        await settled;
        throw err;
      }
      const decrypted = await text;
      if (closed) return;
      stats.ciphertextFrames += 1;
      const out = decodeReplyPlaintext(decrypted, plain);
      if (out.finishReason) stats.finishReason = out.finishReason;
      if (out.toolCalls && out.toolCalls.length > 0) stats.toolCalls = out.toolCalls;
      if (out.display === "" && plain.structuredRest !== "") {
        shown.skip();
        return;
      }
      await deliver(out.display);
    });
    ahead.push(used);
    const leave = () => void ahead.splice(ahead.indexOf(used), 1);
    used.then(leave, leave);
  };

  const readLine = async (line: string) => {
    if (closed) await tail;
    const header = parseTranscriptHeader(line);
    if (header) {
      if (!transcript) throw new TranscriptError("transcript_key_missing", "VRIM transcript required but no verification key was configured");
      await headerChecked();
      verifier = null;
      verifying = ResponseTranscriptVerifier.begin(header, transcript.publicKey, transcript.expectations);
      // A failure is thrown where the check is awaited (the next frame or header, or the end).
      verifying.catch(() => {});
      return;
    }
    const parsed = parseReplyLine(line);
    if (!parsed) return;
    stats.parsedLines += 1;
    switch (parsed.kind) {
      case "server_share":
        serverShare = parsed.serverShare;
        stats.sawServerShare = true;
        for (const f of queue.splice(0)) await decryptAhead(f);
        return;
      case "status":
        void inTurn(async () => {
          stats.statusPhases.push(parsed.phase);
          const d = (parsed.detail ?? "").trim();
          if (d) stats.statusDetails.push(d);
          const reason = finishReasonFromDetail(parsed.detail);
          if (reason) stats.finishReason = reason;
          if (isShownStatusPhase(parsed)) onStatus?.(parsed);
        }).catch(() => {});
        return;
      case "trailer":
        return;
      case "frame": {
        const pending = verifying;
        if (!pending) throw new TranscriptError("transcript_header_missing", "VRIM transcript required before ciphertext frames");
        if (typeof parsed.chain !== "string") throw new TranscriptError("transcript_chain_missing", "ciphertext frame missing transcript chain");
        // Each frame is checked after the one before (the chain goes from frame to frame).
        const checked = checks.then(() => pending).then((v) => v.accept(parsed));
        checks = checked.then(
          () => {},
          () => {},
        );
        const f = { seq: parsed.seq, ciphertext: parsed.ciphertext };
        if (serverShare === null) {
          await checked;
          queue.push(f);
        } else await decryptAhead(f, checked);
        await headerChecked();
        return;
      }
    }
  };

  return {
    async handleLine(line) {
      await readLine(line);
      await tail;
    },
    readLine,
    failed,
    drain: () => tail,
    async settle() {
      await tail;
      await headerChecked();
    },
    async close() {
      closed = true;
      await Promise.all([...decrypting]);
    },
    finishTranscript() {
      if (!verifying) return false;
      // No verifier yet: the header's check was not awaited since, so no frame followed it.
      const v = verifier as ResponseTranscriptVerifier | null;
      if (v?.isComplete) return true;
      if (stats.ciphertextFrames > 0 || (stats.toolCalls?.length ?? 0) > 0) {
        logStreamDebug({
          kind: "B",
          location: "vrim-stream-consumer:finishTranscript",
          message: "VRIM transcript missing final; accepting partial stream",
          data: {},
        });
        return false;
      }
      logStreamDebug({ kind: "B", location: "vrim-stream-consumer:finishTranscript", message: "VRIM transcript missing final with no ciphertext", data: {} });
      if (!v) throw new TranscriptError("truncated", "transcript ended after 0 frames without a final frame");
      v.finish();
      return false;
    },
    hasTranscript: () => verifying !== null,
  };
}

function newStats(): ReplyStats {
  return { sawServerShare: false, ciphertextFrames: 0, statusPhases: [], statusDetails: [], parsedLines: 0 };
}

export async function consumeVrimNdjsonTextChunks(args: {
  textChunks: AsyncIterable<string>;
  crypto: ConfidentialCryptoPort;
  clientSession: number;
  requestEnvelope: VrimEnvelope;
  signal?: AbortSignal;
  onStatus?: ReplyOptions["onStatus"];
  transcript: TranscriptKey | null;
  onDelta?: ReplyOptions["onDelta"];
  pace?: ReplyOptions["pace"];
}): Promise<ReplyResult> {
  const stats = newStats();
  const started = trustPorts().now();
  let delivered = "";
  const onDelta = async (text: string, added?: ReplyGrowth) => {
    const follows = added !== undefined && lengthBefore(text.length, added) === delivered.length;
    delivered = text;
    await (follows ? args.onDelta?.(text, added) : args.onDelta?.(text));
  };
  const limitRule = async () => {
    if (stats.finishReason === "length" && delivered.trim() !== "" && !hasLimitNotice(delivered)) await onDelta(delivered + limitNotice(), limitNotice());
  };
  // The limit rule and the abort are checked after each line's use, in order, as the frames read
  // ahead are decrypted meanwhile.
  const handler = createReplyLineHandler(args.crypto, args.clientSession, args.requestEnvelope, args.onStatus, args.transcript, stats, onDelta, {
    afterLine: limitRule,
    ...(args.signal ? { signal: args.signal } : {}),
  });
  const result = (transcript: ReplyResult["transcript"]): ReplyResult => {
    if (delivered.trim() === "" && !(stats.toolCalls?.length ?? 0)) throw new VrimStreamEmptyError(stats);
    return {
      text: delivered,
      ...(stats.finishReason ? { finishReason: stats.finishReason } : {}),
      toolCalls: stats.toolCalls ?? [],
      transcript,
    };
  };
  const pieces = args.textChunks[Symbol.asyncIterator]();
  // Whether a piece was asked for and has not come (a failure of a line read ahead ends the
  // wait for it).
  let waiting = false;
  try {
    try {
      let buffer = "";
      for (;;) {
        const next = pieces.next();
        waiting = true;
        const step = await Promise.race([next, handler.failed]);
        waiting = false;
        if (step.done) break;
        if (args.signal?.aborted) throw abortError();
        buffer += step.value;
        for (let nl = buffer.indexOf("\n"); nl >= 0; nl = buffer.indexOf("\n")) {
          const line = buffer.slice(0, nl);
          buffer = buffer.slice(nl + 1);
          const wait = args.pace?.();
          if (wait) await wait;
          await handler.readLine(line);
          if (args.signal?.aborted) throw abortError();
        }
      }
      if (buffer.trim() !== "") await handler.readLine(buffer);
      await handler.drain();
      logStreamDebug({
        kind: "B",
        location: "vrim-stream-consumer:eof",
        message: "VRIM textChunks EOF before transcript finish",
        data: statsSnapshot(stats, "textChunks", started, false),
      });
      await handler.settle();
    } catch (err) {
      // Frames decrypted ahead of the end are dropped unseen.
      await handler.close();
      const ending = pieces.return?.();
      if (ending) {
        ending.catch(() => {});
        if (!waiting) await ending.catch(() => {});
      }
      throw err;
    }
    const complete = handler.finishTranscript();
    await limitRule();
    return result(complete ? "verified" : "cut_short");
  } catch (err) {
    if (err instanceof StopOnRepeatSignal) {
      delivered = err.finalText;
      return result("stopped");
    }
    const aborted = args.signal?.aborted === true;
    logStreamDebug({
      kind: err instanceof TranscriptError ? "B" : aborted ? "A" : "C",
      location: "vrim-stream-consumer:consume",
      message: "VRIM textChunks consume failed",
      data: {
        ...statsSnapshot(stats, "textChunks", started, aborted),
        name: err instanceof Error ? err.name : "Error",
        message: (err instanceof Error ? err.message : String(err)).slice(0, 240),
        transcriptCode: err instanceof TranscriptError ? err.code : null,
      },
    });
    throw err;
  }
}

/** The older single-JSON reply: no transcript, each chunk still authenticated by its decryption. */
export async function readSingleJsonReply(options: ReplyOptions, text: string, clientSession: number, requestEnvelope: VrimEnvelope): Promise<void> {
  const parsed: unknown = JSON.parse(text);
  const o = isObj(parsed) ? parsed : {};
  const serverShare = typeof o.server_share === "string" ? o.server_share : "";
  const chunks = Array.isArray(o.chunks) ? o.chunks : [];
  const plain = newReplyPlaintextState();
  const shown = displayDeliverer(plain, (text, added) => (added !== undefined ? options.onDelta?.(text, added) : options.onDelta?.(text)));
  for (let i = 0; i < chunks.length; i++) {
    const c = chunks[i];
    const piece = await options.crypto.decryptChunk({ clientSession, requestEnvelope, serverShare, seq: i, ciphertext: typeof c === "string" ? c : "" });
    const out = decodeReplyPlaintext(piece, plain);
    if (out.display === "" && plain.structuredRest !== "") {
      shown.skip();
      continue;
    }
    if ((await shown.deliver(out.display)) !== null) return;
  }
}

async function readAll(chunks: AsyncIterable<string>): Promise<string> {
  let out = "";
  for await (const c of chunks) out += c;
  return out;
}

async function* prepend(first: string, rest: AsyncIterator<string>): AsyncGenerator<string> {
  yield first;
  for (;;) {
    const step = await rest.next();
    if (step.done) return;
    yield step.value;
  }
}

export async function readConfidentialReply(
  options: ReplyOptions,
  textChunks: AsyncIterable<string>,
  contentType: string | null,
  clientSession: number,
  requestEnvelope: VrimEnvelope,
  /** The key the transcript is checked with (the caller may read it while the reply is awaited). */
  transcript: TranscriptKey | null = transcriptKeyForEngine(options.engineId, requestEnvelope),
): Promise<ReplyResult> {
  const it = textChunks[Symbol.asyncIterator]();
  const firstStep = await it.next();
  const first = firstStep.done ? "" : firstStep.value;
  const tags = new ThinkTagsFollower();
  const ndjson = (chunks: AsyncIterable<string>) =>
    consumeVrimNdjsonTextChunks({
      textChunks: chunks,
      crypto: options.crypto,
      clientSession,
      requestEnvelope,
      ...(options.signal ? { signal: options.signal } : {}),
      ...(options.onStatus ? { onStatus: options.onStatus } : {}),
      ...(options.pace ? { pace: options.pace } : {}),
      transcript,
      onDelta: async (text, added) => {
        const out = tags.normalize(text, added);
        await (out.added !== undefined ? options.onDelta?.(out.text, out.added) : options.onDelta?.(out.text));
      },
    });
  // A stream of lines may be empty: it then ends as an empty reply, with the stream texts.
  if (isVrimNdjsonReply(contentType, first)) return ndjson(prepend(first, it));
  const whole = first + (firstStep.done ? "" : await readAll({ [Symbol.asyncIterator]: () => it }));
  if (whole.trim() === "") throw new Error("VRIM chat failed: empty response from gateway");
  try {
    await readSingleJsonReply(options, whole, clientSession, requestEnvelope);
    return { text: "", toolCalls: [], transcript: "unverified" };
  } catch (err) {
    if (err instanceof SyntaxError && isVrimNdjsonReply(null, whole))
      return ndjson(
        (async function* () {
          yield whole;
        })(),
      );
    throw err;
  }
}
