// The confidential chat route: build the encrypted request, stream it through the native bridge,
// read the verified reply, explain the gateway's refusals, and retry when the engine's keys
// rotated (once, with a fresh trust bundle) or the gateway is draining sessions (on a fixed
// schedule). Every attempt owns one response session and frees it on every path.
import { logStreamDebug } from "../transport/nativeVrimHttp";
import { nativePostStream, type NativePostStream } from "../transport/runtimePorts";
import { invalidateCachedEngineTrustBundle } from "../trust/engineTrust";
import type { ConfidentialCryptoPort } from "./cryptoPort";
import { readConfidentialReply, transcriptKeyForEngine, type ReplyResult } from "./replyStream";
import { buildVrimChatRequest, type ConfidentialChatOptions } from "./request";
import { TranscriptError } from "./transcript";
import { ChatUnauthorizedError } from "./unauthorized";

export { ChatUnauthorizedError, DEFAULT_CHAT_UNAUTHORIZED } from "./unauthorized";
export { hostedModelId, matchHostedModel } from "./modelIds";

export class VrimHttpResponseError extends Error {
  constructor(
    readonly status: number,
    readonly body: string,
  ) {
    super(`VRIM HTTP ${status}`);
    this.name = "VrimHttpResponseError";
  }
}

export type RetryDecision = "epoch_retry" | "draining_retry" | "fail";

export interface RetryContext {
  gatewayBase: string;
  engineId: string;
  clientSession: number;
  crypto: ConfidentialCryptoPort;
  epochRetried: boolean;
  drainingAttempt: number;
}

/** Waits between draining retries: 500, 1,000, ... 10,000 ms, then 10,000 ms, 21 minutes in all. */
export const DRAINING_BACKOFF_SCHEDULE: readonly number[] = (() => {
  const total = 1_260_000;
  const out: number[] = [];
  let sum = 0;
  let next = 500;
  while (sum < total) {
    const wait = Math.min(next, total - sum);
    out.push(wait);
    sum += wait;
    next = Math.min(next + 500, 10_000);
  }
  return Object.freeze(out);
})();

/** The name of the build setting that carries the envelope-signing seed of the hosted-web edition. */
export const ENVELOPE_SEED_SETTING = "VITE_VRIM_ENVELOPE_SIGNING_SEED";

function errorCode(body: string): { code: string; json: Record<string, unknown> | null } {
  try {
    const v: unknown = JSON.parse(body);
    if (v && typeof v === "object" && !Array.isArray(v)) {
      const j = v as Record<string, unknown>;
      return { code: typeof j.error === "string" ? j.error : "", json: j };
    }
  } catch {
    // not JSON
  }
  return { code: "", json: null };
}

const EPOCH_CODES = new Set(["epoch_unknown", "epoch_expired", "epoch_mismatch"]);

export function throwConfidentialHttpError(status: number, body: string): never {
  const { code, json } = errorCode(body);
  const trimmed = body.trim();
  if (status === 413 || (status === 400 && code === "body_too_large")) {
    const lower = body.toLowerCase();
    const source =
      code === "body_too_large"
        ? "gateway app limit (VELMORA_VRIM_MAX_REQUEST_BYTES)"
        : code === "" && lower.includes("nginx") && lower.includes("<html")
          ? "hypervisor nginx client_max_body_size (default 1m if unset)"
          : "edge proxy or WKWebView XHR (request may never reach the gateway)";
    throw new Error(`VRIM chat failed: request rejected as too large (${source}).${trimmed ? ` Response: ${trimmed.slice(0, 160)}` : ""}`);
  }
  if (status === 503 && (code === "unhealthy" || code === "no_engine"))
    throw new Error(`VRIM chat failed: engine not connected to gateway (${code}). Wait a moment and retry, or pick another engine.`);
  if (status === 400 && code === "decrypt_failed")
    throw new Error("VRIM chat failed: decrypt_failed — engine keys out of date after refresh. In Settings → Inference → Hosted chat, tap Verify attestation again.");
  if (status === 504 && code === "engine_timeout")
    throw new Error(
      "VRIM chat failed: engine_timeout — the inference engine did not finish in time (slow model, large attachments, or upstream stall). Try a smaller prompt or model, wait and retry, or raise VELMORA_VRIM_UPSTREAM_TIMEOUT_MS on the gateway.",
    );
  if (status === 409 && EPOCH_CODES.has(code))
    throw new Error(`VRIM chat failed: ${code} — engine keys rotated or gateway lost epoch state. Retrying with a fresh trust bundle.`);
  if (status === 401) {
    if (code === "invalid_signature" || code === "unknown_kid")
      throw new Error(
        `VRIM chat failed: ${code} — gateway rejected the encrypted envelope (desktop signer/kid mismatch — rebuild with ${ENVELOPE_SEED_SETTING})${trimmed ? ` — ${trimmed.slice(0, 200)}` : ""}`,
      );
    throw new ChatUnauthorizedError();
  }
  if (status === 429 && code === "concurrent_limit") {
    const n = typeof json?.maxInFlight === "number" ? json.maxInFlight : 0;
    throw new Error(
      n > 0
        ? `VRIM chat failed: concurrent_limit — this account already has ${n} chat(s) in flight. Press Stop on other streams (or wait a few seconds) and retry.`
        : "VRIM chat failed: concurrent_limit — too many chats in flight for this account. Press Stop on other streams and retry.",
    );
  }
  throw new Error(`VRIM chat failed: HTTP ${status} ${body.slice(0, 300)}`);
}

export async function decideConfidentialRetry(err: VrimHttpResponseError, ctx: RetryContext): Promise<RetryDecision> {
  const { code } = errorCode(err.body);
  const epochRetryable = (err.status === 409 && EPOCH_CODES.has(code)) || (err.status === 400 && code === "decrypt_failed");
  if (!ctx.epochRetried && epochRetryable) {
    invalidateCachedEngineTrustBundle(ctx.gatewayBase, ctx.engineId);
    await ctx.crypto.freeSession(ctx.clientSession).catch(() => {});
    return "epoch_retry";
  }
  if (err.status === 502 && code === "session_draining") {
    if (ctx.drainingAttempt >= DRAINING_BACKOFF_SCHEDULE.length) return "fail";
    await ctx.crypto.freeSession(ctx.clientSession).catch(() => {});
    return "draining_retry";
  }
  return "fail";
}

function abortError(): DOMException {
  return new DOMException("Aborted", "AbortError");
}

/** Waits `ms`, ending at once with an abort error when the signal fires. */
export function abortableWait(ms: number, signal: AbortSignal | undefined, setTimer: typeof setTimeout = setTimeout): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError());
    const onAbort = () => {
      clearTimeout(handle);
      reject(abortError());
    };
    const handle = setTimer(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

async function readAll(chunks: AsyncIterable<string>): Promise<string> {
  let out = "";
  for await (const c of chunks) out += c;
  return out;
}

export interface RouteDeps {
  postStream?: NativePostStream;
  /** The draining wait; the real timer by default (tests pass a fake clock). */
  wait?: (ms: number, signal?: AbortSignal) => Promise<void>;
}

export async function streamConfidentialChatViaNativeHttp(
  options: ConfidentialChatOptions & { epochRetried?: boolean; drainingAttempt?: number },
  deps: RouteDeps = {},
): Promise<ReplyResult> {
  let epochRetried = options.epochRetried ?? false;
  let drainingAttempt = options.drainingAttempt ?? 0;
  const post = deps.postStream ?? nativePostStream();
  const wait = deps.wait ?? ((ms, signal) => abortableWait(ms, signal));
  for (;;) {
    const built = await buildVrimChatRequest({ ...options, forceTrustRefresh: epochRetried });
    let freed = false;
    try {
      if (options.signal?.aborted) throw abortError();
      const posting = post({ url: built.url, headers: built.headers, body: built.body }, options.signal);
      // The request is on its way: the reply's transcript key is read while the engine works.
      const transcript = transcriptKeyForEngine(options.engineId, built.requestEnvelope);
      const res = await posting;
      if (res.status < 200 || res.status > 299) {
        const body = await readAll(res.textChunks);
        const decision = await decideConfidentialRetry(new VrimHttpResponseError(res.status, body), {
          gatewayBase: built.gatewayBase,
          engineId: options.engineId,
          clientSession: built.clientSession,
          crypto: options.crypto,
          epochRetried,
          drainingAttempt,
        });
        if (decision === "epoch_retry") {
          freed = true;
          epochRetried = true;
          continue;
        }
        if (decision === "draining_retry") {
          freed = true;
          await wait(DRAINING_BACKOFF_SCHEDULE[drainingAttempt] as number, options.signal);
          drainingAttempt += 1;
          continue;
        }
        throwConfidentialHttpError(res.status, body);
      }
      const reply = await readConfidentialReply(options, res.textChunks, res.contentType, built.clientSession, built.requestEnvelope, transcript);
      freed = true;
      await options.crypto.freeSession(built.clientSession).catch(() => {});
      return reply;
    } catch (err) {
      if (!freed) await options.crypto.freeSession(built.clientSession).catch(() => {});
      const aborted = options.signal?.aborted === true;
      logStreamDebug({
        kind: aborted ? "D" : "C",
        location: "vrim-native-chat:stream",
        message: "native VRIM chat stream failed",
        data: {
          name: err instanceof Error ? err.name : "Error",
          message: (err instanceof Error ? err.message : String(err)).slice(0, 240),
          transcriptCode: err instanceof TranscriptError ? err.code : null,
          conversationIdPrefix: options.conversationId.slice(0, 8),
          maxTokens: options.maxTokens ?? null,
          messageCount: options.messages.length,
          signalAborted: aborted,
        },
      });
      throw err;
    }
  }
}

export const streamConfidentialChat = (options: ConfidentialChatOptions, deps?: RouteDeps): Promise<ReplyResult> =>
  streamConfidentialChatViaNativeHttp(options, deps);

export async function completeConfidentialChat(options: ConfidentialChatOptions, deps?: RouteDeps): Promise<string> {
  let latest = "";
  await streamConfidentialChatViaNativeHttp(
    {
      ...options,
      maxTokens: options.maxTokens === undefined ? 512 : options.maxTokens,
      onDelta: (t) => {
        latest = t;
      },
    },
    deps,
  );
  return latest.trim();
}

