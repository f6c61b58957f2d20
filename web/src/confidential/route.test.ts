// The confidential route against the fake engine behind the fake gateway: the engine opens the
// request the route encrypted, the verified reply streams back, tampering ends the reply with its
// transcript error, the gateway's refusals are retried or explained, and no response session
// outlives its call.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { startConfidentialHarness, fetchPostStream, ENGINE, type ConfidentialHarness } from "../test/confidentialWorld";
import { THINKING_MARKER_BLOCK } from "../models/thinking";
import { clearEngineTrustBundleCacheForTests } from "../trust/engineTrust";
import { clearStoredEngineTrust } from "../trust/store";
import { createNativeCryptoPort } from "./cryptoPort";
import { readConfidentialReply, VrimStreamEmptyError } from "./replyStream";
import type { NativePostStream } from "../transport/runtimePorts";
import {
  ChatUnauthorizedError,
  DRAINING_BACKOFF_SCHEDULE,
  VrimHttpResponseError,
  abortableWait,
  completeConfidentialChat,
  decideConfidentialRetry,
  streamConfidentialChatViaNativeHttp,
  throwConfidentialHttpError,
} from "./route";
import { buildVrimChatRequest, type ConfidentialChatOptions } from "./request";

let h: ConfidentialHarness;
let waits: number[];

beforeAll(async () => {
  h = await startConfidentialHarness();
  await h.verifyEngine();
}, 60_000);
afterAll(async () => h.close());
beforeEach(async () => {
  waits = [];
  await h.world.command("engine-chat.reset");
  await h.world.command("world.clear-log");
});

const run = (over: Partial<ConfidentialChatOptions> = {}, wait?: (ms: number, s?: AbortSignal) => Promise<void>) =>
  streamConfidentialChatViaNativeHttp(h.options(over), {
    postStream: fetchPostStream,
    wait:
      wait ??
      (async (ms) => {
        waits.push(ms);
      }),
  });

async function sessionCount(): Promise<number> {
  return (await h.native.invoke("vrim_client_active_session_count")) as number;
}

describe("a confidential reply", () => {
  test("the engine opens the encrypted request and its verified reply streams thinking and answer", async () => {
    const deltas: string[] = [];
    const phases: string[] = [];
    const statuses: string[] = [];
    const r = await run({
      enableThinking: true,
      onDelta: (t) => void deltas.push(t),
      onPhase: (p) => void phases.push(p),
      onStatus: (s) => void statuses.push(s.phase),
    });
    expect(r.transcript).toBe("verified");
    expect(r.finishReason).toBe("stop");
    expect(r.text).toBe(`Reading the question.${THINKING_MARKER_BLOCK}You said: Why is the sky blue?`);
    expect(deltas.at(-1)).toBe(r.text);
    expect(phases).toEqual(["encrypting", "sending"]);
    expect(statuses).toEqual(["mode", "thinking", "streaming"]);
    const [received] = (await h.world.command("engine-chat.requests")) as { meta: unknown; payload: Record<string, unknown>; signed: boolean }[];
    expect(received!.meta).toEqual({ conversation_id: "chat-0001", model: "velmora/chat-large@velmora" });
    expect(Object.keys(received!.payload)).toEqual(["model", "messages", "max_tokens", "enable_thinking"]);
    expect(received!.signed).toBe(true);
    const posted = h.world.requests("gateway", "/vrim/chat/completions$")[0]!;
    expect(posted.headers["content-type"]).toBe("application/vrim+json");
    expect(posted.headers.authorization).toBe("Bearer token-1");
    expect(posted.body).not.toContain("sky blue");
    expect(await sessionCount()).toBe(0);
  });
});

describe("the transcript check", () => {
  // Each tampering of the gateway or a stale engine ends the reply with its transcript error.
  test.each([
    ["reorder", "out_of_order", "expected seq 1, got 2"],
    ["drop", "out_of_order", "expected seq 1, got 2"],
    ["bad_chain", "chain_mismatch", "frame 1 chain mismatch"],
    ["wrong_nonce", "request_mismatch", "transcript answers "],
    ["wrong_engine", "engine_mismatch", `transcript from velmora-engine-other, expected ${ENGINE}`],
    ["wrong_epoch", "epoch_mismatch", "transcript epoch "],
    ["bad_signature", "invalid_header_signature", "invalid transcript header signature"],
    ["after_final", "after_final", "frame 4 after final"],
    ["second_header", "out_of_order", "expected seq 0, got 1"],
    ["no_header", "transcript_header_missing", "VRIM transcript required before ciphertext frames"],
    ["no_chain", "transcript_chain_missing", "ciphertext frame missing transcript chain"],
  ])("%s ends the reply with %s", async (tamper, code, message) => {
    await h.world.command("engine-chat.script", { steps: [{ delta: "a" }, { delta: "b" }, { delta: "c" }, { finish: "stop" }], tamper });
    const err = await run().catch((e: unknown) => e);
    expect(err).toMatchObject({ name: "TranscriptError", code });
    expect((err as Error).message).toContain(message);
    expect(await sessionCount()).toBe(0);
  });

  test("a frame whose ciphertext was changed in transit fails its chain before any decryption", async () => {
    await h.world.command("engine-chat.script", { steps: [{ delta: "a" }, { delta: "b" }, { finish: "stop" }], tamper: "flip_ciphertext" });
    await expect(run()).rejects.toMatchObject({ code: "chain_mismatch" });
  });

  test("a stream without its final frame keeps its text but is marked cut short, never verified", async () => {
    await h.world.command("engine-chat.script", { steps: [{ delta: "Half " }, { delta: "an answer" }, { finish: "stop" }], tamper: "no_final" });
    const r = await run();
    expect(r).toMatchObject({ text: "Half an answer", transcript: "cut_short" });
  });

  test("a header and then nothing fails as truncated, counting 0 frames", async () => {
    await h.world.command("engine-chat.script", { steps: [{ status: "thinking" }] });
    await expect(run()).rejects.toMatchObject({ code: "truncated", message: "transcript ended after 0 frames without a final frame" });
  });

  test.each([
    ["as no reply with its final frame", undefined, { name: "VrimStreamEmptyError" }],
    ["as truncated after the frames it checked without it", "no_final", { code: "truncated", message: "transcript ended after 2 frames without a final frame" }],
  ])("a stream whose server share never came shows none of its checked frames and fails, %s", async (_name, tamper, failure) => {
    await h.world.command("engine-chat.script", { steps: [{ delta: "a" }, { delta: "b" }, { finish: "stop" }], tamper });
    const built = await buildVrimChatRequest(h.options());
    try {
      const res = await fetchPostStream({ url: built.url, headers: built.headers, body: built.body });
      let raw = "";
      for await (const c of res.textChunks) raw += c;
      const withoutShare = raw
        .split("\n")
        .filter((l) => !l.includes('"server_share"'))
        .join("\n");
      const deltas: string[] = [];
      const reply = (async function* () {
        yield withoutShare;
      })();
      const err = await readConfidentialReply(
        { crypto: h.crypto, engineId: ENGINE, onDelta: (t) => void deltas.push(t) },
        reply,
        "application/vrim+json-stream",
        built.clientSession,
        built.requestEnvelope,
      ).catch((e: unknown) => e);
      expect(err).toMatchObject(failure);
      expect(deltas).toEqual([]);
    } finally {
      await h.crypto.freeSession(built.clientSession);
    }
  });

  test("the older single-JSON reply is still read, and never reported as transcript-verified", async () => {
    await h.world.command("engine-chat.script", { steps: [{ delta: "Old " }, { delta: "form" }], form: "single" });
    const deltas: string[] = [];
    const r = await run({ onDelta: (t) => void deltas.push(t) });
    expect(deltas.at(-1)).toBe("Old form");
    expect(r.transcript).toBe("unverified");
  });

  test("without stored engine trust a header has no key: transcript_key_missing", async () => {
    const reply = async function* () {
      yield JSON.stringify({ vrim_transcript: "1.0", sig: "AA", request_nonce: "n", engine_id: "e", epoch_id: "x", content_alg: "c" }) + "\n";
    };
    const err = await readConfidentialReply({ crypto: h.crypto, engineId: "no-such-engine" }, reply(), null, 1, { nonce: "n" }).catch((e: unknown) => e);
    expect(err).toMatchObject({ code: "transcript_key_missing" });
  });

  test.each([
    ["the stream's content type", "application/vrim+json-stream", [""]],
    ["no content type and no chunk at all", null, []],
  ])("an empty stream of lines (%s) is an empty reply with no reply data", async (_name, contentType, chunks) => {
    const reply = async function* () {
      yield* chunks;
    };
    const err = await readConfidentialReply({ crypto: h.crypto, engineId: ENGINE }, reply(), contentType, 1, { nonce: "n" }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(VrimStreamEmptyError);
    expect((err as Error).message).toBe("VRIM chat stream contained no reply data. Verify gateway/engine connectivity and try again.");
  });

  test("an empty reply that names itself plain JSON is an empty response", async () => {
    const reply = async function* () {
      yield " ";
    };
    const err = await readConfidentialReply({ crypto: h.crypto, engineId: ENGINE }, reply(), "application/json", 1, { nonce: "n" }).catch((e: unknown) => e);
    expect((err as Error).message).toBe("VRIM chat failed: empty response from gateway");
  });

  test("a server share without frames is an empty completion, with the whole advice", async () => {
    const reply = async function* () {
      yield JSON.stringify({ vrim_stream: "1.0", server_share: "AA" }) + "\n";
    };
    const err = await readConfidentialReply({ crypto: h.crypto, engineId: ENGINE }, reply(), null, 1, { nonce: "n" }).catch((e: unknown) => e);
    expect((err as Error).message).toBe(
      "Engine returned an empty completion. This usually means vLLM stopped without generating text — often context overflow, a stalled GPU, or a brief engine glitch. Try Regenerate; if it keeps happening, pick a shorter thread, try adjusting how your prompt is worded (for example, add today's date), or verify the inference engine is healthy.",
    );
  });

  test("a reply of only status lines fails with the status-only text", async () => {
    const reply = async function* () {
      yield JSON.stringify({ vrim_stream: "1.0", type: "status", phase: "thinking" }) + "\n";
    };
    const err = await readConfidentialReply({ crypto: h.crypto, engineId: ENGINE }, reply(), null, 1, { nonce: "n" }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(VrimStreamEmptyError);
    expect((err as Error).message).toMatch(/^VRIM stream ended before encrypted model output arrived/);
  });
});

describe("chunking", () => {
  test("any cut of the NDJSON stream into pieces gives the same display", async () => {
    await h.world.command("engine-chat.script", {
      steps: [
        { status: "thinking" },
        { thinking: "Let me think: é and 漢字 " },
        { delta: 'Answer with "quotes" and {braces}' },
        { toolCall: { id: "c1", name: "search", arguments: '{"q":"x"}' } },
        { finish: "tool_calls" },
      ],
    });
    // Capture the raw stream once, keeping its session open so it can be decrypted again.
    let raw = "";
    const built = await buildVrimChatRequest(h.options());
    try {
      const res = await fetchPostStream({ url: built.url, headers: built.headers, body: built.body });
      for await (const c of res.textChunks) raw += c;
      let seed = 7;
      const rand = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
      const displays = new Set<string>();
      for (let round = 0; round < 12; round++) {
        const pieces: string[] = [];
        for (let i = 0; i < raw.length;) {
          const n = round === 0 ? raw.length : 1 + Math.floor(rand() * 40);
          pieces.push(raw.slice(i, i + n));
          i += n;
        }
        const port = createNativeCryptoPort(h.native.invoke);
        const r = await readConfidentialReply(
          { crypto: port, engineId: ENGINE },
          (async function* () {
            yield* pieces;
          })(),
          "application/vrim+json-stream",
          built.clientSession,
          built.requestEnvelope,
        );
        displays.add(JSON.stringify(r));
      }
      expect(displays.size).toBe(1);
      const r = JSON.parse([...displays][0]!) as { text: string; toolCalls: unknown[]; finishReason: string };
      expect(r.text).toBe(`Let me think: é and 漢字 ${THINKING_MARKER_BLOCK}Answer with "quotes" and {braces}`);
      expect(r.toolCalls).toEqual([{ id: "c1", type: "function", function: { name: "search", arguments: '{"q":"x"}' } }]);
      expect(r.finishReason).toBe("tool_calls");
    } finally {
      await h.crypto.freeSession(built.clientSession);
    }
  });
});

describe("refusals and retries", () => {
  test("an epoch refusal is retried once with a forced trust refresh; a second one fails with its text", async () => {
    await h.world.command("engine-chat.fail", { status: 409, error: "epoch_expired" });
    const phases: string[] = [];
    const r = await run({ onPhase: (p) => void phases.push(p) });
    expect(r.transcript).toBe("verified");
    expect(phases).toEqual(["encrypting", "sending", "reverifying_epoch", "sending"]);
    await h.world.command("engine-chat.fail", { status: 409, error: "epoch_expired", times: 2 });
    await expect(run()).rejects.toThrow(
      "VRIM chat failed: epoch_expired — engine keys rotated or gateway lost epoch state. Retrying with a fresh trust bundle.",
    );
    expect(await sessionCount()).toBe(0);
  });

  test("rotated engine keys: the engine refuses the old epoch, the retry fetches the new one and succeeds", async () => {
    await h.world.command("trust.rotate-epoch", {});
    clearEngineTrustBundleCacheForTests();
    try {
      const r = await run();
      expect(r.transcript).toBe("verified");
      expect(h.world.requests("gateway", "/vrim/chat/completions$").length).toBeGreaterThanOrEqual(1);
    } finally {
      await h.verifyEngine();
    }
  });

  // Each input the decision reads: the status, the error code, whether the epoch retry was spent,
  // and how many draining waits are behind.
  test.each([
    [409, "epoch_unknown", false, 0, "epoch_retry"],
    [409, "epoch_expired", false, 0, "epoch_retry"],
    [409, "epoch_mismatch", false, 0, "epoch_retry"],
    [409, "epoch_expired", true, 0, "fail"],
    [409, "", false, 0, "fail"],
    [409, "conflict", false, 0, "fail"],
    [400, "decrypt_failed", false, 0, "epoch_retry"],
    [400, "decrypt_failed", true, 0, "fail"],
    [400, "", false, 0, "fail"],
    [400, "bad_request", false, 0, "fail"],
    [400, "epoch_expired", false, 0, "fail"],
    [500, "decrypt_failed", false, 0, "fail"],
    [502, "session_draining", false, 0, "draining_retry"],
    [502, "session_draining", true, 135, "draining_retry"],
    [502, "session_draining", false, 136, "fail"],
    [502, "", false, 0, "fail"],
    [503, "session_draining", false, 0, "fail"],
  ] as const)("HTTP %i with %j (epoch retried %s, %i draining waits): %s", async (status, code, epochRetried, drainingAttempt, decision) => {
    const freed: number[] = [];
    const crypto = { freeSession: async (id: number) => void freed.push(id) } as never;
    const err = new VrimHttpResponseError(status, code === "" ? "" : JSON.stringify({ error: code }));
    expect(await decideConfidentialRetry(err, { gatewayBase: "http://127.0.0.1:9", engineId: ENGINE, clientSession: 7, crypto, epochRetried, drainingAttempt })).toBe(decision);
    expect(freed).toEqual(decision === "fail" ? [] : [7]);
  });

  // The text of each refusal: every status and code the rules compare, and their neighbours.
  const body = (error: string, extra: Record<string, unknown> = {}) => JSON.stringify({ error, ...extra });
  const tooLarge = (source: string, response = "") => `VRIM chat failed: request rejected as too large (${source}).${response}`;
  test.each([
    [413, "", tooLarge("edge proxy or WKWebView XHR (request may never reach the gateway)")],
    [413, "<html>nginx</html>", tooLarge("hypervisor nginx client_max_body_size (default 1m if unset)", " Response: <html>nginx</html>")],
    [413, "nginx says no", tooLarge("edge proxy or WKWebView XHR (request may never reach the gateway)", " Response: nginx says no")],
    [413, "<html>too big</html>", tooLarge("edge proxy or WKWebView XHR (request may never reach the gateway)", " Response: <html>too big</html>")],
    [413, "<HTML>NGINX</HTML>", tooLarge("hypervisor nginx client_max_body_size (default 1m if unset)", " Response: <HTML>NGINX</HTML>")],
    [413, body("too_big", { page: "<html>nginx</html>" }), tooLarge("edge proxy or WKWebView XHR (request may never reach the gateway)", ` Response: ${body("too_big", { page: "<html>nginx</html>" })}`)],
    // An error code that is no text counts as none.
    [413, '{"error":5,"page":"<html>nginx</html>"}', tooLarge("hypervisor nginx client_max_body_size (default 1m if unset)", ' Response: {"error":5,"page":"<html>nginx</html>"}')],
    [413, ` ${"y".repeat(200)} `, tooLarge("edge proxy or WKWebView XHR (request may never reach the gateway)", ` Response: ${"y".repeat(160)}`)],
    [400, body("body_too_large"), tooLarge("gateway app limit (VELMORA_VRIM_MAX_REQUEST_BYTES)", ` Response: ${body("body_too_large")}`)],
    [413, body("body_too_large"), tooLarge("gateway app limit (VELMORA_VRIM_MAX_REQUEST_BYTES)", ` Response: ${body("body_too_large")}`)],
    [409, body("body_too_large"), `VRIM chat failed: HTTP 409 ${body("body_too_large")}`],
    [503, body("unhealthy"), "VRIM chat failed: engine not connected to gateway (unhealthy). Wait a moment and retry, or pick another engine."],
    [503, body("no_engine"), "VRIM chat failed: engine not connected to gateway (no_engine). Wait a moment and retry, or pick another engine."],
    [503, body("busy"), `VRIM chat failed: HTTP 503 ${body("busy")}`],
    [502, body("unhealthy"), `VRIM chat failed: HTTP 502 ${body("unhealthy")}`],
    [400, body("decrypt_failed"), "VRIM chat failed: decrypt_failed — engine keys out of date after refresh. In Settings → Inference → Hosted chat, tap Verify attestation again."],
    [409, body("decrypt_failed"), `VRIM chat failed: HTTP 409 ${body("decrypt_failed")}`],
    [504, body("engine_timeout"), "VRIM chat failed: engine_timeout — the inference engine did not finish in time (slow model, large attachments, or upstream stall). Try a smaller prompt or model, wait and retry, or raise VELMORA_VRIM_UPSTREAM_TIMEOUT_MS on the gateway."],
    [504, body("timeout"), `VRIM chat failed: HTTP 504 ${body("timeout")}`],
    [500, body("engine_timeout"), `VRIM chat failed: HTTP 500 ${body("engine_timeout")}`],
    [409, body("epoch_unknown"), "VRIM chat failed: epoch_unknown — engine keys rotated or gateway lost epoch state. Retrying with a fresh trust bundle."],
    [409, body("conflict"), `VRIM chat failed: HTTP 409 ${body("conflict")}`],
    [410, body("epoch_expired"), `VRIM chat failed: HTTP 410 ${body("epoch_expired")}`],
    [401, body("invalid_signature"), `VRIM chat failed: invalid_signature — gateway rejected the encrypted envelope (desktop signer/kid mismatch — rebuild with VITE_VRIM_ENVELOPE_SIGNING_SEED) — ${body("invalid_signature")}`],
    [401, body("unknown_kid"), `VRIM chat failed: unknown_kid — gateway rejected the encrypted envelope (desktop signer/kid mismatch — rebuild with VITE_VRIM_ENVELOPE_SIGNING_SEED) — ${body("unknown_kid")}`],
    [
      401,
      body("unknown_kid", { detail: "d".repeat(300) }),
      `VRIM chat failed: unknown_kid — gateway rejected the encrypted envelope (desktop signer/kid mismatch — rebuild with VITE_VRIM_ENVELOPE_SIGNING_SEED) — ${body("unknown_kid", { detail: "d".repeat(300) }).slice(0, 200)}`,
    ],
    [403, body("invalid_signature"), `VRIM chat failed: HTTP 403 ${body("invalid_signature")}`],
    [429, body("concurrent_limit", { maxInFlight: 2 }), "VRIM chat failed: concurrent_limit — this account already has 2 chat(s) in flight. Press Stop on other streams (or wait a few seconds) and retry."],
    [429, body("concurrent_limit", { maxInFlight: 0 }), "VRIM chat failed: concurrent_limit — too many chats in flight for this account. Press Stop on other streams and retry."],
    [429, body("concurrent_limit"), "VRIM chat failed: concurrent_limit — too many chats in flight for this account. Press Stop on other streams and retry."],
    [429, body("concurrent_limit", { maxInFlight: "2" }), "VRIM chat failed: concurrent_limit — too many chats in flight for this account. Press Stop on other streams and retry."],
    [503, body("concurrent_limit"), `VRIM chat failed: HTTP 503 ${body("concurrent_limit")}`],
    [429, body("rate_limited"), `VRIM chat failed: HTTP 429 ${body("rate_limited")}`],
    [500, "[]", "VRIM chat failed: HTTP 500 []"],
    [500, "null", "VRIM chat failed: HTTP 500 null"],
    [500, "x".repeat(400), `VRIM chat failed: HTTP 500 ${"x".repeat(300)}`],
  ])("HTTP %i %s", (status, text, message) => {
    expect(() => throwConfidentialHttpError(status, text)).toThrow(new Error(message));
  });
  test("a 401 that is not an envelope refusal asks to sign in", () => {
    expect(() => throwConfidentialHttpError(401, body("expired"))).toThrow(ChatUnauthorizedError);
    expect(() => throwConfidentialHttpError(401, "")).toThrow(ChatUnauthorizedError);
  });

  test("a plain 400 is sent once and reported, not retried as an epoch error", async () => {
    await h.world.command("engine-chat.fail", { status: 400, times: 2 });
    await expect(run()).rejects.toThrow(/^VRIM chat failed: HTTP 400/);
    expect(h.world.requests("gateway", "/vrim/chat/completions$")).toHaveLength(1);
  });

  test("decrypt_failed is retried like an epoch error, then explained", async () => {
    await h.world.command("engine-chat.fail", { status: 400, error: "decrypt_failed", times: 2 });
    await expect(run()).rejects.toThrow(/^VRIM chat failed: decrypt_failed — engine keys out of date after refresh/);
  });

  test("draining replies wait 500, 1,000, 1,500 ms ... and then succeed", async () => {
    await h.world.command("engine-chat.fail", { status: 502, error: "session_draining", times: 3 });
    const r = await run();
    expect(r.transcript).toBe("verified");
    expect(waits).toEqual([500, 1000, 1500]);
    expect(await sessionCount()).toBe(0);
  });

  test("the schedule is 136 waits: 20 rising to 10 s, 115 of 10 s, one of 5 s, 21 minutes in all", () => {
    expect(DRAINING_BACKOFF_SCHEDULE).toHaveLength(136);
    expect(DRAINING_BACKOFF_SCHEDULE.slice(0, 3)).toEqual([500, 1000, 1500]);
    expect(DRAINING_BACKOFF_SCHEDULE[19]).toBe(10_000);
    expect(DRAINING_BACKOFF_SCHEDULE.at(-1)).toBe(5_000);
    expect(DRAINING_BACKOFF_SCHEDULE.reduce((a, b) => a + b, 0)).toBe(1_260_000);
  });

  test("the 137th consecutive draining reply fails with the generic text", async () => {
    await h.world.command("engine-chat.fail", { status: 502, error: "session_draining", times: 137 });
    await expect(run()).rejects.toThrow(/^VRIM chat failed: HTTP 502 \{"error":"session_draining"\}/);
    expect(waits).toHaveLength(136);
    expect(await sessionCount()).toBe(0);
  }, 60_000);

  test("an abort during a draining wait ends the call at once, not after the wait", async () => {
    await h.world.command("engine-chat.fail", { status: 502, error: "session_draining", times: 5 });
    const stop = new AbortController();
    const call = streamConfidentialChatViaNativeHttp(h.options({ signal: stop.signal }), { postStream: fetchPostStream });
    const failure = call.catch((e: unknown) => e);
    // Abort once the first draining reply has come (its wait is 500 ms).
    await expect.poll(() => h.world.requests("gateway", "/vrim/chat/completions$").length, { interval: 5 }).toBe(1);
    const abortedAt = Date.now();
    stop.abort();
    expect(await failure).toMatchObject({ name: "AbortError", message: "Aborted" });
    expect(Date.now() - abortedAt).toBeLessThan(300);
    expect(h.world.requests("gateway", "/vrim/chat/completions$")).toHaveLength(1);
    expect(await sessionCount()).toBe(0);
  });

  test("without a wait of its own the route holds a draining retry on the timer until the schedule's 500 ms are over", async () => {
    const posts: string[] = [];
    // The first reply is the gateway's draining refusal; the clock is fake only while the route waits.
    const postStream: NativePostStream = async (req, signal) => {
      posts.push(req.url);
      if (posts.length > 1) {
        vi.useRealTimers();
        return fetchPostStream(req, signal);
      }
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      return {
        status: 502,
        contentType: "application/json",
        textChunks: (async function* () {
          yield JSON.stringify({ error: "session_draining" });
        })(),
      };
    };
    try {
      const call = streamConfidentialChatViaNativeHttp(h.options(), { postStream });
      while (posts.length < 2 && !(vi.isFakeTimers() && vi.getTimerCount() > 0)) await new Promise((r) => setImmediate(r));
      expect(posts).toHaveLength(1);
      expect(vi.getTimerCount()).toBe(1);
      await vi.advanceTimersByTimeAsync(499);
      expect(posts).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      const r = await call;
      expect(r.transcript).toBe("verified");
      expect(posts).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
    expect(await sessionCount()).toBe(0);
  });

  test("Stop during a streaming reply cancels it; the engine sees the connection go and the session is freed", async () => {
    await h.world.command("engine-chat.script", { steps: [{ delta: "first " }, { pause: 5_000 }, { delta: "never" }, { finish: "stop" }] });
    const stop = new AbortController();
    const seen: string[] = [];
    const call = run({
      signal: stop.signal,
      onDelta: (t) => {
        seen.push(t);
        stop.abort();
      },
    });
    await expect(call).rejects.toMatchObject({ name: "AbortError", message: "Aborted" });
    expect(seen).toEqual(["first "]);
    expect(await sessionCount()).toBe(0);
    await expect.poll(async () => ((await h.world.command("engine-chat.facts")) as { cancelled: number }).cancelled).toBe(1);
  });

  test.each([
    [
      { status: 413, body: "<html><center>nginx</center></html>", contentType: "text/html" },
      "VRIM chat failed: request rejected as too large (hypervisor nginx client_max_body_size (default 1m if unset)). Response: <html><center>nginx</center></html>",
    ],
    [{ status: 413, body: "" }, "VRIM chat failed: request rejected as too large (edge proxy or WKWebView XHR (request may never reach the gateway))."],
    [
      { status: 429, error: "concurrent_limit", maxInFlight: 2 },
      "VRIM chat failed: concurrent_limit — this account already has 2 chat(s) in flight. Press Stop on other streams (or wait a few seconds) and retry.",
    ],
    [{ status: 503, error: "no_engine" }, "VRIM chat failed: engine not connected to gateway (no_engine). Wait a moment and retry, or pick another engine."],
  ])("refusal %j is explained", async (refusal, text) => {
    await h.world.command("engine-chat.fail", refusal);
    await expect(run()).rejects.toThrow(new Error(text));
    expect(waits).toEqual([]);
    expect(await sessionCount()).toBe(0);
  });

  test("a 401 without a known code is a ChatUnauthorizedError", async () => {
    await h.world.command("engine-chat.fail", { status: 401, error: "" });
    await expect(run()).rejects.toBeInstanceOf(ChatUnauthorizedError);
  });

  test("a token lookup that fails after the encryption still frees the response session", async () => {
    await expect(run({ accessToken: async () => Promise.reject(new Error("keyring locked")) })).rejects.toThrow("keyring locked");
    expect(await sessionCount()).toBe(0);
    expect(h.world.requests("gateway", "/vrim/chat/completions$")).toHaveLength(0);
  });

  test("without stored trust nothing is encrypted and no session opens", async () => {
    clearStoredEngineTrust(ENGINE);
    try {
      await expect(run()).rejects.toThrow("engine trust not verified");
      expect(h.native.sessions.size).toBe(0);
    } finally {
      await h.verifyEngine();
    }
  });
});

describe("the background task model over the confidential route", () => {
  test("answers through the chosen engine with 512 tokens and no thinking; a local preference or an empty slot does not apply", async () => {
    const { completeHostedTaskModelViaVrim, setTaskModelConfidentialDeps, setUsesHostedApiForTests } = await import("./taskModel");
    setUsesHostedApiForTests(() => true);
    try {
      expect(await completeHostedTaskModelViaVrim({ model: "chat-large", messages: [{ role: "user", content: "title?" }] })).toBeNull();
      setTaskModelConfidentialDeps({
        apiBase: h.world.urls.gateway,
        engineId: ENGINE,
        tlsClientCertSha256: "",
        kid: "ekpk-rksadpaph",
        crypto: h.crypto,
        engineModels: ["velmora/chat-large"],
        routeDeps: { postStream: fetchPostStream },
      });
      await h.world.command("engine-chat.script", { steps: [{ delta: "  A short title \n" }, { finish: "stop" }] });
      expect(
        await completeHostedTaskModelViaVrim({ model: "chat-large", messages: [{ role: "user", content: "title?" }], preferLocalOllama: true }),
      ).toBeNull();
      expect(h.world.requests("gateway", "/vrim/chat/completions$")).toHaveLength(0);
      expect(await completeHostedTaskModelViaVrim({ model: "velmora/chat-large", messages: [{ role: "user", content: "title?" }] })).toBe("A short title");
      const [got] = (await h.world.command("engine-chat.requests")) as { meta: { conversation_id: string; model: string }; payload: Record<string, unknown> }[];
      expect(got!.meta.conversation_id).toMatch(/^task:[0-9a-f-]{36}$/);
      expect(got!.meta.model).toBe("velmora/chat-large@velmora");
      expect(got!.payload).toMatchObject({ max_tokens: 512, enable_thinking: false });
      expect(await sessionCount()).toBe(0);
    } finally {
      setTaskModelConfidentialDeps(null);
      setUsesHostedApiForTests(null);
    }
  });
});

describe("the route's own edges", () => {
  afterEach(() => {
    localStorage.clear();
    vi.restoreAllMocks();
  });

  // The gateway's reply passed through with its status replaced, to try each edge of the range.
  const withStatus =
    (status: number): NativePostStream =>
    async (req, signal) => ({ ...(await fetchPostStream(req, signal)), status });
  test.each([
    [199, "fail"],
    [200, "ok"],
    [299, "ok"],
    [300, "fail"],
  ] as const)("a reply with status %i is %s", async (status, want) => {
    await h.world.command("engine-chat.script", { steps: [{ delta: "fine" }, { finish: "stop" }] });
    const r = await streamConfidentialChatViaNativeHttp(h.options(), { postStream: withStatus(status) }).catch((e: unknown) => e as Error);
    if (want === "ok") expect(r).toMatchObject({ text: "fine", transcript: "verified" });
    else expect((r as Error).message).toMatch(new RegExp(`^VRIM chat failed: HTTP ${status} \\{"vrim_transcript"`));
    expect(await sessionCount()).toBe(0);
  });

  test("a signal aborted before the send sends nothing and frees the session", async () => {
    const stop = new AbortController();
    stop.abort();
    const posted: string[] = [];
    const err = await streamConfidentialChatViaNativeHttp(h.options({ signal: stop.signal }), {
      postStream: async (req, signal) => {
        posted.push(req.url);
        return fetchPostStream(req, signal);
      },
    }).catch((e: unknown) => e);
    expect(err).toMatchObject({ name: "AbortError", message: "Aborted" });
    expect(posted).toEqual([]);
    expect(await sessionCount()).toBe(0);
  });

  test("a call whose epoch retry was spent already fails on the first epoch refusal", async () => {
    await h.world.command("engine-chat.fail", { status: 409, error: "epoch_expired" });
    await expect(streamConfidentialChatViaNativeHttp({ ...h.options(), epochRetried: true }, { postStream: fetchPostStream })).rejects.toThrow(/^VRIM chat failed: epoch_expired/);
    expect(h.world.requests("gateway", "/vrim/chat/completions$")).toHaveLength(1);
  });

  test("an abort during a draining wait frees each session once", async () => {
    await h.world.command("engine-chat.fail", { status: 502, error: "session_draining", times: 3 });
    const stop = new AbortController();
    const freed: number[] = [];
    const crypto = { ...h.crypto, freeSession: async (id: number) => (freed.push(id), h.crypto.freeSession(id)) };
    const err = await run({ signal: stop.signal, crypto }, async () => {
      stop.abort();
      throw new DOMException("Aborted", "AbortError");
    }).catch((e: unknown) => e);
    expect(err).toMatchObject({ name: "AbortError", message: "Aborted" });
    expect(freed).toHaveLength(1);
    expect(await sessionCount()).toBe(0);
  });

  test.each([
    ["a refusal", {}, { status: 503, body: "x".repeat(400), contentType: "text/plain" }, "C", false, null],
    ["a transcript failure", { maxTokens: 77 }, null, "C", false, "bad_chain"],
    ["an abort", {}, { status: 502, error: "session_draining" }, "D", true, null],
  ] as const)("%s leaves a debug record", async (name, over, refusal, kind, aborted, tamper) => {
    localStorage.setItem("velmora.debugVrimStream", "1");
    const spy = vi.spyOn(console, "debug").mockImplementation(() => {});
    if (refusal) await h.world.command("engine-chat.fail", refusal);
    if (tamper) await h.world.command("engine-chat.script", { steps: [{ delta: "a" }, { delta: "b" }, { finish: "stop" }], tamper });
    const stop = new AbortController();
    const err = (await run({ ...over, signal: stop.signal, conversationId: "conversation-123" }, async () => {
      stop.abort();
      throw new DOMException("Aborted", "AbortError");
    }).catch((e: unknown) => e)) as Error;
    const record = spy.mock.calls.map((c) => c[1] as { kind: string; location: string; message: string; data: Record<string, unknown> }).find((r) => r.location === "vrim-native-chat:stream");
    expect(record).toMatchObject({ kind, message: "native VRIM chat stream failed" });
    expect(record!.data).toMatchObject({
      transcriptCode: tamper ? "chain_mismatch" : null,
      conversationIdPrefix: "conversa",
      maxTokens: "maxTokens" in over ? over.maxTokens : null,
      messageCount: 1,
      signalAborted: aborted,
    });
    if (!aborted) expect(record!.data).toMatchObject({ name: err.name, message: err.message.slice(0, 240) });
    expect((record!.data.message as string).length).toBeLessThanOrEqual(240);
  });

  test("a failure that is no error object is recorded by its text", async () => {
    localStorage.setItem("velmora.debugVrimStream", "1");
    const spy = vi.spyOn(console, "debug").mockImplementation(() => {});
    expect(await streamConfidentialChatViaNativeHttp(h.options(), { postStream: async () => Promise.reject("bridge gone") }).catch((e: unknown) => e)).toBe("bridge gone");
    const record = spy.mock.calls.map((c) => c[1] as { location: string; data: Record<string, unknown> }).find((r) => r.location === "vrim-native-chat:stream");
    expect(record!.data).toMatchObject({ name: "Error", message: "bridge gone" });
    expect(await sessionCount()).toBe(0);
  });

  test("a complete answer of nothing is empty text", async () => {
    await h.world.command("engine-chat.script", { steps: [], form: "single" });
    expect(await completeConfidentialChat(h.options(), { postStream: fetchPostStream })).toBe("");
  });

  test.each([
    ["no budget: 512", {}, 512],
    ["a budget of its own", { maxTokens: 100 }, 100],
    ["no limit", { maxTokens: null }, undefined],
  ] as const)("a complete answer asks for %s and comes back trimmed", async (_name, over, maxTokens) => {
    await h.world.command("engine-chat.script", { steps: [{ delta: "  An answer \n" }, { finish: "stop" }] });
    expect(await completeConfidentialChat(h.options(over as Partial<ConfidentialChatOptions>), { postStream: fetchPostStream })).toBe("An answer");
    const [got] = (await h.world.command("engine-chat.requests")) as { payload: Record<string, unknown> }[];
    expect(got!.payload.max_tokens).toBe(maxTokens);
  });
});

describe("an abortable wait", () => {
  const timers = () => {
    const set: { ms: number; fire: () => void }[] = [];
    const cleared: unknown[] = [];
    const setTimer = ((fn: () => void, ms: number) => {
      const t = { ms, fire: fn };
      set.push(t);
      return t;
    }) as unknown as typeof setTimeout;
    vi.spyOn(globalThis, "clearTimeout").mockImplementation((h) => void cleared.push(h));
    return { set, cleared, setTimer };
  };
  afterEach(() => vi.restoreAllMocks());
  const state = async (p: Promise<void>) => Promise.race([p.then(() => "resolved", (e: Error) => e.name), new Promise((r) => setTimeout(() => r("pending"), 10))]);

  test.each([
    ["without a signal", false],
    ["with a signal", true],
  ])("ends when its time is up (%s), and a later abort changes nothing", async (_name, withSignal) => {
    const t = timers();
    const stop = new AbortController();
    const p = abortableWait(250, withSignal ? stop.signal : undefined, t.setTimer);
    expect(t.set.map((x) => x.ms)).toEqual([250]);
    expect(await state(p)).toBe("pending");
    t.set[0]!.fire();
    expect(await state(p)).toBe("resolved");
    stop.abort();
    expect(t.cleared).toEqual([]);
  });

  test("an abort ends it at once and clears its timer", async () => {
    const t = timers();
    const stop = new AbortController();
    const p = abortableWait(250, stop.signal, t.setTimer);
    stop.abort();
    expect(await state(p)).toBe("AbortError");
    expect(t.cleared).toEqual([t.set[0]]);
  });

  test("a signal aborted already ends it without a timer", async () => {
    const t = timers();
    const stop = new AbortController();
    stop.abort();
    expect(await state(abortableWait(250, stop.signal, t.setTimer))).toBe("AbortError");
    expect(t.set).toEqual([]);
  });
});
