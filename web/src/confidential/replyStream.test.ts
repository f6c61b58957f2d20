// The reply stream on its own: the lines it recognises, the form it picks, the plaintext it
// decodes, the signed transcript each frame is held to (a stand-in crypto port reads each
// ciphertext as the UTF-8 of its bytes; the transcript is signed with a test key), the empty-reply
// texts, the limit and repetition rules, and the debug records it leaves.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ed25519 } from "@noble/curves/ed25519";
import { THINKING_MARKER_BLOCK, type ReplyGrowth } from "../models/thinking";
import { limitNotice, repetitionNotice } from "../transport/guards/notices";
import { readDiagnosticsEntries } from "../diagnostics/diagnosticsLog";
import { encodeBase64Url } from "../trust/bytes";
import { configureTrustPorts, resetTrustPorts } from "../trust/ports";
import type { ConfidentialCryptoPort, DecryptChunkOptions } from "./cryptoPort";
import {
  DECRYPT_AHEAD,
  VrimStreamEmptyError,
  consumeVrimNdjsonTextChunks,
  createReplyLineHandler,
  decodeReplyPlaintext,
  finishReasonFromDetail,
  isShownStatusPhase,
  isVrimNdjsonReply,
  newReplyPlaintextState,
  parseReplyLine,
  parseTranscriptHeader,
  readConfidentialReply,
  readSingleJsonReply,
  transcriptKeyForEngine,
  type ReplyStats,
  type StatusLine,
  type TranscriptKey,
} from "./replyStream";
import { TRANSCRIPT_FRAME_DOMAIN, decodeBase64Url, transcriptHeaderBytes, type TranscriptHeader } from "./transcript";
import { replyTokens } from "../../../bench/transcript/reply.mjs";
import { randomPieces } from "../test/streamedReply";

const stored = vi.hoisted(() => ({ records: new Map<string, unknown>(), usageKeys: new Map<unknown, string | null>() }));
vi.mock("../trust/store", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../trust/store")>()),
  readStoredEngineTrust: (engineId: string) => stored.records.get(engineId) ?? null,
}));
vi.mock("../trust/epochEvidence", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../trust/epochEvidence")>()),
  epochUsageSigningKey: (bundle: unknown) => stored.usageKeys.get(bundle) ?? null,
}));

const utf8 = new TextEncoder();
const cipher = (text: string) => encodeBase64Url(utf8.encode(text));

/** A port whose "decryption" reads the ciphertext's bytes as UTF-8, recording every call. */
function standInCrypto() {
  const calls: DecryptChunkOptions[] = [];
  const port = {
    kind: "test",
    decryptChunk: async (o: DecryptChunkOptions) => {
      calls.push(o);
      return new TextDecoder().decode(decodeBase64Url(o.ciphertext));
    },
    freeSession: async () => {},
  } as unknown as ConfidentialCryptoPort;
  return { port, calls };
}

const seed = new Uint8Array(32).fill(9);
const NONCE = "nonce-1";
const KEY: TranscriptKey = {
  publicKey: ed25519.getPublicKey(seed),
  expectations: { request_nonce: NONCE, engine_id: "engine-a", epoch_id: "epoch-1" },
};
const ENVELOPE = { nonce: NONCE };
const SESSION = 3;

const line = (o: Record<string, unknown>) => JSON.stringify(o);
const status = (phase: string, extra: Record<string, unknown> = {}) => line({ vrim_stream: "1.0", type: "status", phase, ...extra });
const share = (s = "share-1") => line({ vrim_stream: "1.0", server_share: s });
const trailer = line({ vrim_stream: "1.0", type: "trailer", usage_report: "u" });

/** chain(s+1), by the platform's digest (not the reader's own). */
async function chainAfter(chain: Uint8Array, seq: number, final: boolean, ciphertext: Uint8Array): Promise<Uint8Array> {
  const head = utf8.encode(TRANSCRIPT_FRAME_DOMAIN);
  const all = new Uint8Array(head.length + 1 + 32 + 8 + 1 + ciphertext.length);
  all.set(head);
  all.set(chain, head.length + 1);
  new DataView(all.buffer).setBigUint64(head.length + 33, BigInt(seq));
  all[head.length + 41] = final ? 1 : 0;
  all.set(ciphertext, head.length + 42);
  return new Uint8Array(await crypto.subtle.digest("SHA-256", all as BufferSource));
}

/** A signed header and its frames, one per text; the last is final unless told otherwise. */
async function signedReply(texts: string[], opts: { final?: boolean } = {}): Promise<{ header: string; frames: string[] }> {
  const fields = { vrim_transcript: "1.0", request_nonce: NONCE, engine_id: "engine-a", epoch_id: "epoch-1", content_alg: "test" };
  const bytes = transcriptHeaderBytes({ ...fields, sig: "" });
  const header: TranscriptHeader = { ...fields, sig: encodeBase64Url(ed25519.sign(bytes, seed)) };
  let chain: Uint8Array = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as BufferSource));
  const frames: string[] = [];
  for (const [seq, text] of texts.entries()) {
    const final = seq === texts.length - 1 && opts.final !== false;
    chain = await chainAfter(chain, seq, final, utf8.encode(text));
    frames.push(line({ vrim_stream: "1.0", seq, ciphertext: cipher(text), final, chain: encodeBase64Url(chain) }));
  }
  return { header: line(header as unknown as Record<string, unknown>), frames };
}

const delta = (d: Record<string, unknown>, finish: string | null = null) => line({ type: "openai_delta", choices: [{ delta: d, finish_reason: finish }] });

async function* pieces(...chunks: string[]): AsyncGenerator<string> {
  yield* chunks;
}
const lines = (...ls: string[]) => ls.map((l) => `${l}\n`);

function consume(chunks: string[], over: Partial<Parameters<typeof consumeVrimNdjsonTextChunks>[0]> = {}) {
  const { port, calls } = standInCrypto();
  const deltas: string[] = [];
  const run = consumeVrimNdjsonTextChunks({
    textChunks: pieces(...chunks),
    crypto: port,
    clientSession: SESSION,
    requestEnvelope: ENVELOPE,
    transcript: KEY,
    onDelta: (t) => void deltas.push(t),
    ...over,
  });
  return { run, calls, deltas };
}
const failure = (p: Promise<unknown>) => p.then(() => null, (e: unknown) => e as Error & { code?: string });

const EN = {
  statusOnly:
    "VRIM stream ended before encrypted model output arrived (only gateway status frames were received). If chat works in the browser, update the desktop app; otherwise re-verify attestation in Settings → Inference → Hosted chat.",
  empty: (hint: string) =>
    `Engine returned an empty completion${hint}. This usually means vLLM stopped without generating text — often context overflow, a stalled GPU, or a brief engine glitch. Try Regenerate; if it keeps happening, pick a shorter thread, try adjusting how your prompt is worded (for example, add today's date), or verify the inference engine is healthy.`,
  reasonFinish: (reason: string) => ` (model finish_reason=${reason})`,
  noTokens: " (the engine connected but produced no tokens before the stream ended)",
  noReadable: "VRIM chat returned ciphertext but no readable reply text after decryption.",
  noData: "VRIM chat stream contained no reply data. Verify gateway/engine connectivity and try again.",
};

afterEach(() => {
  stored.records.clear();
  stored.usageKeys.clear();
  localStorage.clear();
  vi.restoreAllMocks();
  resetTrustPorts();
});

describe("reply lines", () => {
  const tagged = (o: Record<string, unknown>) => line({ vrim_stream: "1.0", ...o });
  test.each([
    ["a trailer with its usage report", tagged({ type: "trailer", usage_report: "r" }), { kind: "trailer", usageReport: "r" }],
    ["a trailer without one", tagged({ type: "trailer", usage_report: 5 }), { kind: "trailer" }],
    ["a status with detail and mode", tagged({ type: "status", phase: "mode", detail: "d", mode: "m" }), { kind: "status", phase: "mode", detail: "d", mode: "m" }],
    ["a status with neither", tagged({ type: "status", phase: "thinking", detail: 1, mode: null }), { kind: "status", phase: "thinking" }],
    ["a status without a text phase", tagged({ type: "status", phase: 3 }), null],
    ["another type with a phase", tagged({ type: "progress", phase: "mode" }), null],
    ["a server share", tagged({ server_share: "s" }), { kind: "server_share", serverShare: "s" }],
    ["a server share that is no text", tagged({ server_share: 1 }), null],
    ["a final frame with its chain", tagged({ seq: 2, ciphertext: "c", final: true, chain: "h" }), { kind: "frame", seq: 2, ciphertext: "c", final: true, chain: "h" }],
    ["a frame whose final is not exactly true", tagged({ seq: 0, ciphertext: "c", final: "true" }), { kind: "frame", seq: 0, ciphertext: "c", final: false }],
    ["a frame whose chain is no text", tagged({ seq: 0, ciphertext: "c", chain: 1 }), { kind: "frame", seq: 0, ciphertext: "c", final: false }],
    ["a frame whose seq is text", tagged({ seq: "0", ciphertext: "c" }), null],
    ["a frame without ciphertext text", tagged({ seq: 0, ciphertext: 1 }), null],
    ["another stream version", line({ vrim_stream: "1.1", type: "trailer" }), null],
    ["no stream tag", line({ type: "trailer" }), null],
    ["surrounding white space", `  ${tagged({ type: "trailer" })} \r`, { kind: "trailer" }],
    ["a list", "[1]", null],
    ["null", "null", null],
    ["not JSON", "{vrim_stream", null],
    ["blank", "", null],
  ])("%s", (_name, text, want) => {
    expect(parseReplyLine(text)).toEqual(want);
  });

  const header = { vrim_transcript: "1.0", sig: "s", request_nonce: "n", engine_id: "e", epoch_id: "p", content_alg: "c" };
  test("a header needs all six of its fields as text", () => {
    expect(parseTranscriptHeader(` ${line(header)} `)).toEqual(header);
    for (const k of Object.keys(header)) {
      expect(parseTranscriptHeader(line({ ...header, [k]: 1 })), k).toBeNull();
      const { [k as keyof typeof header]: _dropped, ...rest } = header;
      expect(parseTranscriptHeader(line(rest)), k).toBeNull();
    }
    expect(parseTranscriptHeader("[]")).toBeNull();
  });

  test.each([
    ...[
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
    ].map((p): [string, boolean] => [p, true]),
    ["queued", false] as [string, boolean],
    ["Mode", false] as [string, boolean],
    ["", false] as [string, boolean],
  ])("status phase %j is shown: %s", (phase, shown) => {
    expect(isShownStatusPhase({ kind: "status", phase })).toBe(shown);
  });
});

describe("which form a reply is", () => {
  const tagged = line({ vrim_stream: "1.0", type: "trailer" });
  test.each([
    ["the stream type, whatever the text", "application/vrim+json-stream; charset=utf-8", "[]", true],
    ["the tag anywhere in the text", "application/json", `junk ${tagged}`, true],
    // The key written with an escape: only the parsed first line can tell.
    ["a first line tagged 1.0", "text/plain", '{"vrim\\u005fstream":"1.0"}\n{}', true],
    ["a first line tagged 1.1", "text/plain", '{"vrim\\u005fstream":"1.1"}', false],
    ["a share beside another version's tag", null, '{"server_share":"s","vrim\\u005fstream":"2.0"}', true],
    ["the stream type even for an older-looking object", "application/vrim+json-stream", line({ chunks: [] }), true],
    ["the older object after white space", null, `  \n ${line({ chunks: [] })}`, false],
    ["plain JSON that names vrim JSON", "application/json; vrim+json", "{}", false],
    ["the older object", "", line({ server_share: "s", chunks: [] }), false],
    ["the older object with only its chunks", "", line({ chunks: [] }), false],
    ["the older object with only its share", "", line({ server_share: "s" }), false],
    ["a header first, no type", null, `${line({ vrim_transcript: "1.0" })}\r\n${line({ x: 1 })}`, true],
    ["a header first, typed plain JSON", "application/json", line({ vrim_transcript: "1.0" }), false],
    ["typed JSON stream, nothing more", "application/json-stream", "{}", false],
    ["typed JSON stream of vrim JSON", "application/json; vrim+json stream", "{}", true],
    ["typed JSON lines", "Application/JSON; ndjson", "{}", true],
    ["typed NDJSON", "application/x-ndjson", "", true],
    ["typed vrim JSON", "application/vrim+json", "", true],
    ["another type", "text/html", "<html>", false],
    ["an unparsed first line", "text/html", "{not json", false],
    ["blank first lines", null, "\n\n{}", true],
  ])("%s", (_name, contentType, text, want) => {
    expect(isVrimNdjsonReply(contentType, text)).toBe(want);
  });
});

describe("finish reasons from a status detail", () => {
  test.each([
    [undefined, undefined],
    ["   ", undefined],
    ["empty_completion: length", "length"],
    ["FINISH_REASON=stop", "stop"],
    ["done_reason :  tool_calls ", "tool_calls"],
    ["finish_reason=   ", undefined],
    ["finish_reason", undefined],
    ["  Length ", "length"],
    ["STOP", "stop"],
    ["content_filter", "content_filter"],
    ["tool_calls", "tool_calls"],
    ["lengthy", undefined],
    ["the stop", undefined],
  ])("%j gives %j", (detail, want) => {
    expect(finishReasonFromDetail(detail)).toBe(want);
  });
});

describe("decrypted plaintext", () => {
  const decodeAll = (texts: string[]) => {
    const state = newReplyPlaintextState();
    return texts.map((t) => decodeReplyPlaintext(t, state));
  };
  const frames = [delta({ reasoning: "Think {x} \"q\" \\" }), " \n", delta({ content: 'Say "}" {' }), delta({}, " length ")];
  const whole = frames.join("");

  test("frames together, apart, or cut anywhere give the same display", () => {
    const want = `Think {x} "q" \\${THINKING_MARKER_BLOCK}Say "}" {`;
    expect(decodeAll([whole]).at(-1)).toEqual({ display: want, finishReason: "length", toolCalls: [] });
    expect(decodeAll(frames).at(-1)).toEqual({ display: want, finishReason: "length", toolCalls: [] });
    for (let cut = 1; cut < whole.length; cut++) {
      const out = decodeAll([whole.slice(0, cut), whole.slice(cut)]);
      expect(out.at(-1), `cut at ${cut}`).toEqual({ display: want, finishReason: "length", toolCalls: [] });
    }
  });

  test("a frame cut short is kept for the next piece and shows nothing yet", () => {
    const state = newReplyPlaintextState();
    expect(decodeReplyPlaintext(delta({ content: "a" }).slice(0, 20), state)).toEqual({ display: "", toolCalls: [] });
    expect(state.structuredRest).not.toBe("");
  });

  test.each([
    ["a blank finish reason", "  ", undefined],
    ["the text null", "null", undefined],
    ["a real one, trimmed", " stop ", "stop"],
  ])("%s", (_name, finish, want) => {
    expect(decodeAll([delta({ content: "x" }, finish)])[0]!.finishReason).toBe(want);
  });

  test("tool calls are collected by index across frames", () => {
    const out = decodeAll([
      delta({ tool_calls: [{ index: 0, id: "c1", function: { name: "search", arguments: '{"q":' } }] }),
      delta({ tool_calls: [{ index: 0, function: { arguments: '"x"}' } }] }, "tool_calls"),
    ]);
    expect(out.at(-1)).toEqual({ display: "", finishReason: "tool_calls", toolCalls: [{ id: "c1", type: "function", function: { name: "search", arguments: '{"q":"x"}' } }] });
  });

  test.each([
    ["plain text", ["Hello ", "world"], ["Hello ", "Hello world"]],
    ["think tags in plain text", ["<think>why</think>", "because"], [`why${THINKING_MARKER_BLOCK}`, `why${THINKING_MARKER_BLOCK}because`]],
    ["an object of another type", [line({ type: "other" }), "!"], [line({ type: "other" }), `${line({ type: "other" })}!`]],
    ["a delta object without choices", [line({ type: "openai_delta" })], [line({ type: "openai_delta" })]],
    ["a first choice that is no object", [line({ type: "openai_delta", choices: ["x"] })], [line({ type: "openai_delta", choices: ["x"] })]],
    ["a first choice that is a list", [line({ type: "openai_delta", choices: [["x"]] })], [line({ type: "openai_delta", choices: [["x"]] })]],
    ["a delta frame without its type", [line({ choices: [{ delta: { content: "z" } }] })], [line({ choices: [{ delta: { content: "z" } }] })]],
    ["blank text first", ["   ", "hi"], ["   ", "   hi"]],
    ["braces that are not JSON", ["{a}{b}"], ["{a}{b}"]],
  ])("%s is read as plain reply text", (_name, texts, displays) => {
    expect(decodeAll(texts).map((o) => o.display)).toEqual(displays);
  });

  test("after a frame, text that is no frame is dropped and the frames' display stays", () => {
    const out = decodeAll([`${delta({ content: "kept" })} trailing words`, `${delta({ content: " more" })}{"type":"x"}`, `${delta({ content: "!" })}{a}`]);
    expect(out.map((o) => o.display)).toEqual(["kept", "kept more", "kept more!"]);
  });

  // A piece that does not start with a frame is plain text: it replaces what the frames showed.
  test.each([
    ["plain text", "plain"],
    ["braces that are not JSON", "{a}"],
    ["an object of another type", line({ type: "x" })],
    ["a first choice that is no object", line({ type: "openai_delta", choices: [1] })],
  ])("after a frame, a piece of %s is read as plain text", (_name, text) => {
    expect(decodeAll([delta({ content: "a" }), text]).map((o) => o.display)).toEqual(["a", text]);
  });

  test("after plain text, a frame is read as a frame", () => {
    expect(decodeAll(["plain ", delta({ content: "x" })]).map((o) => o.display)).toEqual(["plain ", "x"]);
  });

  test("a frame without a finish reason keeps the one before", () => {
    expect(decodeAll([delta({ content: "a" }, "stop"), delta({ content: "b" })]).at(-1)).toEqual({ display: "ab", finishReason: "stop", toolCalls: [] });
  });

  test("an empty delta is still a frame, and a blank piece after tool calls keeps them", () => {
    expect(decodeAll([delta({})])).toEqual([{ display: "", toolCalls: [] }]);
    const out = decodeAll([delta({ tool_calls: [{ index: 0, id: "c", function: { name: "f", arguments: "{}" } }] }), "  "]);
    expect(out.at(-1)).toEqual({ display: "", toolCalls: [{ id: "c", type: "function", function: { name: "f", arguments: "{}" } }] });
  });

  test("a frame whose delta is no object adds nothing", () => {
    const out = decodeAll([delta({ content: "a" }), line({ type: "openai_delta", choices: [{ delta: "b", finish_reason: null }] })]);
    expect(out.map((o) => o.display)).toEqual(["a", "a"]);
  });

  test("once the reply has structured text, a later piece that is blank keeps that display", () => {
    const out = decodeAll([delta({ content: "a" }), "   "]);
    expect(out.at(-1)).toEqual({ display: "a", toolCalls: [] });
  });

  // What each display added to the one before (null: it changed otherwise).
  test.each([
    ["the answer growing", [delta({ content: "a" }), delta({ content: "b" }), `${delta({ content: "c" })}${delta({ content: "d" })}`], [null, "b", "cd"]],
    // While the reply is its thinking alone, what its thinking grew by.
    ["the thinking growing, then the answer", [delta({ reasoning: "t" }), delta({ reasoning: "u" }), delta({ content: "a" }), delta({ reasoning: "v", content: "b" })], [null, { thinking: "u" }, "a", null]],
    [
      "the thinking resent whole, in two frames at once, then a frame with nothing",
      [delta({ reasoning_content: "ab" }), delta({ reasoning_content: "abcd" }), `${delta({ reasoning: "e" })}${delta({ reasoning: "f" })}`, delta({}, "stop")],
      [null, { thinking: "cd" }, { thinking: "ef" }, { thinking: "" }],
    ],
    ["the thinking and the answer's start in one frame", [delta({ reasoning: "t" }), delta({ reasoning: "u", content: "a" })], [null, null]],
    ["the answer resent whole", [delta({ content: "ab" }), delta({ content: "abcd" })], [null, "cd"]],
    ["plain text, then frames, then plain text", ["x", "y", delta({ content: "a" }), "z", "w"], [null, "y", null, null, "w"]],
    ["half a frame, then its rest", [delta({ content: "a" }), delta({ content: "bc" }).slice(0, 10), delta({ content: "bc" }).slice(10)], [null, "", "bc"]],
  ])("%s", (_name, texts, want) => {
    const state = newReplyPlaintextState();
    expect(texts.map((t) => (decodeReplyPlaintext(t, state), state.added))).toEqual(want);
  });

  test("the finish reason stays with the plain text that follows it", () => {
    const state = newReplyPlaintextState();
    state.finishReason = "length";
    expect(decodeReplyPlaintext("plain", state)).toEqual({ display: "plain", finishReason: "length" });
  });
});

describe("the empty-reply texts", () => {
  const stats = (over: Partial<ReplyStats>): ReplyStats => ({ sawServerShare: false, ciphertextFrames: 0, statusPhases: [], statusDetails: [], parsedLines: 0, ...over });
  test.each([
    ["only status lines", stats({ statusPhases: ["mode"] }), EN.statusOnly],
    ["a share and a finish reason", stats({ sawServerShare: true, finishReason: "length", statusDetails: ["empty_completion: stop"] }), EN.empty(EN.reasonFinish("length"))],
    ["a share and an empty completion detail", stats({ sawServerShare: true, statusDetails: ["other", "empty_completion: stop ", "empty_completion: x"] }), EN.empty(EN.reasonFinish("stop"))],
    ["a share and an empty completion detail without a reason", stats({ sawServerShare: true, statusDetails: ["empty_completion:  "] }), EN.empty(EN.reasonFinish("unknown"))],
    ["a share and a detail that only names it later", stats({ sawServerShare: true, statusDetails: ["see empty_completion: x"] }), EN.empty("")],
    ["a share while streaming and thinking", stats({ sawServerShare: true, statusPhases: ["thinking", "streaming"] }), EN.empty("")],
    ["a share while thinking", stats({ sawServerShare: true, statusPhases: ["mode", "thinking"] }), EN.empty(EN.noTokens)],
    ["a share and nothing else", stats({ sawServerShare: true }), EN.empty("")],
    ["frames decrypted to nothing", stats({ sawServerShare: true, ciphertextFrames: 2, statusPhases: ["thinking"] }), EN.noReadable],
    ["frames and no share", stats({ ciphertextFrames: 1 }), EN.noReadable],
    ["nothing at all", stats({}), EN.noData],
  ])("%s", (_name, s, message) => {
    const err = new VrimStreamEmptyError(s);
    expect(err.message).toBe(message);
    expect(err.name).toBe("VrimStreamEmptyError");
    expect(err.stats).toBe(s);
  });
});

describe("the line handler", () => {
  const handler = (transcript: TranscriptKey | null = KEY) => {
    const { port, calls } = standInCrypto();
    const stats: ReplyStats = { sawServerShare: false, ciphertextFrames: 0, statusPhases: [], statusDetails: [], parsedLines: 0 };
    const shown: StatusLine[] = [];
    const deltas: string[] = [];
    const h = createReplyLineHandler(port, SESSION, ENVELOPE, (s) => void shown.push(s), transcript, stats, async (t) => void deltas.push(t));
    return { h, calls, stats, shown, deltas };
  };

  test("frames before the share are checked at once and decrypted in order when it comes", async () => {
    const { header, frames } = await signedReply(["one ", "two"]);
    const { h, calls, stats, deltas } = handler();
    expect(h.hasTranscript()).toBe(false);
    await h.handleLine(header);
    expect(h.hasTranscript()).toBe(true);
    await h.handleLine(frames[0]!);
    await h.handleLine(frames[1]!);
    expect(calls).toEqual([]);
    await h.handleLine(share("the-share"));
    expect(calls).toEqual([
      { clientSession: SESSION, requestEnvelope: ENVELOPE, serverShare: "the-share", seq: 0, ciphertext: cipher("one ") },
      { clientSession: SESSION, requestEnvelope: ENVELOPE, serverShare: "the-share", seq: 1, ciphertext: cipher("two") },
    ]);
    expect(deltas).toEqual(["one ", "one two"]);
    expect(stats).toMatchObject({ sawServerShare: true, ciphertextFrames: 2, parsedLines: 3 });
    expect(h.finishTranscript()).toBe(true);
  });

  test("a tampered frame fails before it waits for the share, and nothing is decrypted", async () => {
    const { header, frames } = await signedReply(["one ", "two"]);
    const { h, calls } = handler();
    await h.handleLine(header);
    await h.handleLine(frames[0]!);
    const wrong = JSON.parse(frames[1]!) as Record<string, unknown>;
    expect(await failure(h.handleLine(line({ ...wrong, ciphertext: cipher("tw0") })))).toMatchObject({ code: "chain_mismatch" });
    expect(await failure(h.handleLine(line({ ...wrong, seq: 2 })))).toMatchObject({ code: "out_of_order" });
    await h.handleLine(share());
    expect(calls.map((c) => c.seq)).toEqual([0]);
  });

  test.each([
    ["signed by another key", "invalid_header_signature"],
    ["answering another request", "request_mismatch"],
  ] as const)("a header that fails its check (%s) lets no text and no end through; its status lines do not wait for it", async (name, code) => {
    const { header, frames } = await signedReply(["secret"]);
    const fields = JSON.parse(header) as TranscriptHeader;
    const bad = name.startsWith("signed") ? line({ ...fields, sig: encodeBase64Url(ed25519.sign(transcriptHeaderBytes(fields), new Uint8Array(32).fill(1))) }) : header;
    const key = name.startsWith("answering") ? { ...KEY, expectations: { ...KEY.expectations, request_nonce: "nonce-2" } } : KEY;
    const framed = handler(key);
    await framed.h.handleLine(bad);
    await framed.h.handleLine(share());
    expect(await failure(framed.h.handleLine(frames[0]!))).toMatchObject({ code });
    expect(framed.deltas).toEqual([]);
    const statused = handler(key);
    await statused.h.handleLine(bad);
    await statused.h.handleLine(status("streaming"));
    expect(statused.shown).toEqual([{ kind: "status", phase: "streaming" }]);
    expect(await failure(statused.h.handleLine(frames[0]!))).toMatchObject({ code });
    const ended = consume(lines(bad, share()), { transcript: key });
    expect(await failure(ended.run)).toMatchObject({ code });
  });

  test("a second header starts the chain again from frame 0", async () => {
    const first = await signedReply(["a"], { final: false });
    const second = await signedReply(["b", "c"]);
    const { h, deltas } = handler();
    await h.handleLine(share());
    await h.handleLine(first.header);
    await h.handleLine(first.frames[0]!);
    await h.handleLine(second.header);
    await h.handleLine(second.frames[0]!);
    await h.handleLine(second.frames[1]!);
    expect(deltas).toEqual(["a", "ab", "abc"]);
    expect(h.finishTranscript()).toBe(true);
  });

  test.each([
    ["a header with no key", null, async (h: { handleLine(l: string): Promise<void> }) => h.handleLine((await signedReply([])).header), "transcript_key_missing", "VRIM transcript required but no verification key was configured"],
    ["a frame with no header", KEY, async (h: { handleLine(l: string): Promise<void> }) => h.handleLine((await signedReply(["x"])).frames[0]!), "transcript_header_missing", "VRIM transcript required before ciphertext frames"],
    [
      "a frame with no chain",
      KEY,
      async (h: { handleLine(l: string): Promise<void> }) => {
        const r = await signedReply(["x"]);
        await h.handleLine(r.header);
        const { chain: _c, ...frame } = JSON.parse(r.frames[0]!) as Record<string, unknown>;
        await h.handleLine(line(frame));
      },
      "transcript_chain_missing",
      "ciphertext frame missing transcript chain",
    ],
  ] as const)("%s fails with %s", async (_name, key, steps, code, message) => {
    const { h } = handler(key);
    const err = await failure(steps(h));
    expect(err).toMatchObject({ name: "TranscriptError", code, message });
  });

  test("status lines are counted; only shown phases reach the caller, whole", async () => {
    const { h, stats, shown } = handler();
    await h.handleLine(status("queued", { detail: "  waiting  " }));
    await h.handleLine(status("search_query", { detail: "query", mode: "web" }));
    await h.handleLine(status("thinking", { detail: "   " }));
    await h.handleLine(status("mode"));
    await h.handleLine(status("streaming", { detail: "finish_reason=length" }));
    await h.handleLine(status("streaming", { detail: "no reason here" }));
    await h.handleLine(trailer);
    await h.handleLine("not a line");
    await h.handleLine(line({ vrim_stream: "2.0", type: "status", phase: "mode" }));
    expect(stats).toEqual({
      sawServerShare: false,
      ciphertextFrames: 0,
      statusPhases: ["queued", "search_query", "thinking", "mode", "streaming", "streaming"],
      statusDetails: ["waiting", "query", "finish_reason=length", "no reason here"],
      parsedLines: 7,
      finishReason: "length",
    });
    expect(shown).toEqual([
      { kind: "status", phase: "search_query", detail: "query", mode: "web" },
      { kind: "status", phase: "thinking", detail: "   " },
      { kind: "status", phase: "mode" },
      { kind: "status", phase: "streaming", detail: "finish_reason=length" },
      { kind: "status", phase: "streaming", detail: "no reason here" },
    ]);
  });

  test("a frame holding half a structured delta shows nothing until the rest comes; an empty display still shows", async () => {
    const first = delta({ content: "whole" });
    const text = first + delta({ content: " one" });
    // The third piece ends the first frame and begins the second.
    const cut = first.length + 10;
    const { header, frames } = await signedReply([delta({}), delta({}), text.slice(0, 10), text.slice(10, cut), text.slice(cut)]);
    const { h, deltas, stats } = handler();
    for (const l of [header, share(), ...frames]) await h.handleLine(l);
    expect(deltas).toEqual(["", "", "whole", "whole one"]);
    expect(stats.ciphertextFrames).toBe(5);
    expect(stats.toolCalls).toBeUndefined();
  });

  test("tool calls and the finish reason of the frames reach the stats", async () => {
    const { header, frames } = await signedReply([
      delta({ content: "calling" }),
      delta({ tool_calls: [{ index: 0, id: "c1", function: { name: "f", arguments: "{}" } }] }, "tool_calls"),
    ]);
    const { h, stats } = handler();
    for (const l of [header, share(), ...frames]) await h.handleLine(l);
    expect(stats.finishReason).toBe("tool_calls");
    expect(stats.toolCalls).toEqual([{ id: "c1", type: "function", function: { name: "f", arguments: "{}" } }]);
  });

  test.each([
    ["no header: nothing to finish", [] as string[], false, null],
    ["frames without their final are accepted as cut short", ["a", "b"], false, null],
    ["a header with no frame is truncated", [], false, "transcript ended after 0 frames without a final frame"],
  ])("%s", async (name, texts, want, thrown) => {
    const { h } = handler();
    if (name.startsWith("no header")) {
      expect(h.finishTranscript()).toBe(want);
      return;
    }
    const r = await signedReply(texts, { final: false });
    for (const l of [r.header, share(), ...r.frames]) await h.handleLine(l);
    if (thrown) expect(() => h.finishTranscript()).toThrow(thrown);
    else expect(h.finishTranscript()).toBe(want);
  });

  test("collected tool calls alone let a transcript without its final frame through", async () => {
    const r = await signedReply([]);
    const { h, stats } = handler();
    await h.handleLine(r.header);
    stats.toolCalls = [{ id: "c", type: "function", function: { name: "f", arguments: "{}" } }];
    expect(h.finishTranscript()).toBe(false);
    stats.toolCalls = [];
    expect(() => h.finishTranscript()).toThrow("without a final frame");
  });
});

describe("consuming the stream", () => {
  test("a verified reply, cut anywhere into pieces, gives the same result", async () => {
    const { header, frames } = await signedReply(["Hello ", "there"]);
    const text = [header, status("thinking"), "", share(), "  ", ...frames, trailer].map((l) => `${l}\n`).join("");
    const results = new Set<string>();
    for (const size of [text.length, 1, 7, 33]) {
      const chunks: string[] = [];
      for (let i = 0; i < text.length; i += size) chunks.push(text.slice(i, i + size));
      results.add(JSON.stringify(await consume(chunks).run));
    }
    expect([...results]).toEqual([JSON.stringify({ text: "Hello there", toolCalls: [], transcript: "verified" })]);
  });

  test("a caller without a text handler still gets the result", async () => {
    const { header, frames } = await signedReply(["qu", "iet"]);
    expect(await consume(lines(header, share(), ...frames), { onDelta: undefined }).run).toEqual({ text: "quiet", toolCalls: [], transcript: "verified" });
  });

  test("the last line needs no line break", async () => {
    const { header, frames } = await signedReply(["end"]);
    const r = await consume([...lines(header, share()), frames[0]!]).run;
    expect(r).toEqual({ text: "end", toolCalls: [], transcript: "verified" });
  });

  test("a stream without its final frame is cut short; the finish reason comes along", async () => {
    const { header, frames } = await signedReply([delta({ content: "half" }, "stop")], { final: false });
    expect(await consume(lines(header, share(), ...frames)).run).toEqual({ text: "half", finishReason: "stop", toolCalls: [], transcript: "cut_short" });
  });

  test("a reply of tool calls and no text is a result, not an empty reply", async () => {
    const { header, frames } = await signedReply([delta({ tool_calls: [{ index: 0, id: "c", function: { name: "f", arguments: "{}" } }] }, "tool_calls")]);
    const r = await consume(lines(header, share(), ...frames)).run;
    expect(r).toEqual({ text: "", finishReason: "tool_calls", toolCalls: [{ id: "c", type: "function", function: { name: "f", arguments: "{}" } }], transcript: "verified" });
  });

  test.each([
    ["blank text", ["   "], EN.noReadable],
    ["only status lines", [], EN.statusOnly],
  ])("a verified reply of %s is an empty reply", async (_name, texts, message) => {
    const { header, frames } = await signedReply(texts);
    const body = texts.length ? lines(header, status("mode"), share(), ...frames) : lines(status("mode"));
    const err = await failure(consume(body).run);
    expect(err).toBeInstanceOf(VrimStreamEmptyError);
    expect(err!.message).toBe(message);
  });

  const notice = limitNotice();
  test.each([
    ["the frames' finish reason", [delta({ content: "cut" }, "length")], [], `cut${notice}`],
    ["a status detail", [delta({ content: "cut" })], [status("streaming", { detail: "finish_reason=length" })], `cut${notice}`],
    ["another finish reason", [delta({ content: "done" }, "stop")], [], "done"],
    ["a reply that carries the notice already", [delta({ content: `cut${notice}` }, "length")], [], `cut${notice}`],
  ])("the limit notice follows %s once", async (_name, texts, extra, want) => {
    const { header, frames } = await signedReply(texts);
    const { run, deltas } = consume(lines(header, ...extra, share(), ...frames, trailer, status("mode")));
    expect((await run).text).toBe(want);
    expect(deltas.filter((d) => d === want)).toHaveLength(1);
    expect(deltas.at(-1)).toBe(want);
  });

  test("a blank reply at its limit gets no notice and is empty", async () => {
    const { header, frames } = await signedReply([delta({ content: " " }, "length")]);
    expect(await failure(consume(lines(header, share(), ...frames)).run)).toBeInstanceOf(VrimStreamEmptyError);
  });

  test("a repetition loop ends the reply with its notice; later frames are not shown", async () => {
    const loop = "na ".repeat(30);
    const later = Array.from({ length: 2 * DECRYPT_AHEAD }, (_, i) => `never shown ${i} `);
    const { header, frames } = await signedReply(["Intro. ", loop, ...later]);
    const { run, calls, deltas } = consume(lines(header, share(), ...frames));
    const r = await run;
    expect(r.transcript).toBe("stopped");
    expect(r.text).toBe(`Intro.${repetitionNotice()}`);
    expect(deltas.at(-1)).toBe(r.text);
    expect(deltas.filter((d) => d.includes("never shown"))).toEqual([]);
    // Only the look-ahead past the frame in use was decrypted.
    expect(calls.length).toBeLessThanOrEqual(1 + DECRYPT_AHEAD);
    expect(readDiagnosticsEntries().find((e) => e.message === "stop-on-repeat fired")?.detail).toMatch(/transport=vrim$/);
  });

  test("a loop from the first character leaves the notice alone, which is still a reply", async () => {
    const { header, frames } = await signedReply(["x".repeat(60)]);
    expect(await consume(lines(header, share(), ...frames)).run).toEqual({ text: repetitionNotice(), toolCalls: [], transcript: "stopped" });
  });

  test.each([
    ["before any piece", 0],
    ["between lines", 1],
  ])("an abort %s ends the reply with an abort error", async (_name, after) => {
    const { header, frames } = await signedReply(["a", "b"]);
    const stop = new AbortController();
    if (after === 0) stop.abort();
    // Read before the abort, the frame ahead of its header would fail the transcript instead.
    const body = after === 0 ? lines(frames[0]!, header) : lines(header, share(), ...frames);
    const { run, deltas } = consume([body.join("")], {
      signal: stop.signal,
      onDelta: (t) => {
        deltas.push(t);
        stop.abort();
      },
    });
    expect(await failure(run)).toMatchObject({ name: "AbortError", message: "Aborted" });
    expect(deltas).toEqual(after === 0 ? [] : ["a"]);
  });
});

/** A port whose decryptions wait to be answered, one by one, in any order. */
function lateCrypto() {
  const asked: { seq: number; answer(): void; fail(err: unknown): void; done: boolean }[] = [];
  let inFlight = 0;
  let most = 0;
  const port = {
    kind: "test",
    decryptChunk: (o: DecryptChunkOptions) =>
      new Promise<string>((resolve, reject) => {
        most = Math.max(most, ++inFlight);
        const call = {
          seq: o.seq,
          done: false,
          answer: () => settle(() => resolve(new TextDecoder().decode(decodeBase64Url(o.ciphertext)))),
          fail: (err: unknown) => settle(() => reject(err)),
        };
        const settle = (then: () => void) => {
          expect(call.done).toBe(false);
          call.done = true;
          inFlight -= 1;
          then();
        };
        asked.push(call);
      }),
    freeSession: async () => {},
  } as unknown as ConfidentialCryptoPort;
  const open = () => asked.filter((c) => !c.done);
  return { port, asked, open, inFlight: () => inFlight, most: () => most };
}

describe("frames decrypted ahead of their use", () => {
  const words = (n: number) => Array.from({ length: n }, (_, i) => `w${i} `);
  const grown = (texts: string[]) => texts.map((_, i) => texts.slice(0, i + 1).join(""));
  const settled = () => new Promise((resolve) => setTimeout(resolve, 0));
  const until = (check: () => void) => vi.waitFor(check, { interval: 1, timeout: 2_000 });

  test("the frames that came are decrypted together, never more than the look-ahead at once", async () => {
    const texts = words(3 * DECRYPT_AHEAD + 5);
    const { header, frames } = await signedReply(texts);
    const late = lateCrypto();
    const { run, deltas } = consume([lines(header, share(), ...frames).join("")], { crypto: late.port });
    for (let answered = 0; answered < texts.length; answered++) {
      // The reader waits with the look-ahead full until the oldest frame is answered.
      await until(() => {
        expect(deltas).toHaveLength(answered);
        expect(late.inFlight()).toBe(Math.min(DECRYPT_AHEAD, texts.length - answered));
      });
      late.open()[0]!.answer();
    }
    expect(await run).toEqual({ text: texts.join(""), toolCalls: [], transcript: "verified" });
    expect(late.most()).toBe(DECRYPT_AHEAD);
    expect(late.asked.map((c) => c.seq)).toEqual(texts.map((_, i) => i));
  });

  test("a reader told to wait before a line reads nothing past it until the wait ends", async () => {
    const texts = words(12);
    const { header, frames } = await signedReply(texts);
    const { port, calls } = standInCrypto();
    // Every fourth line asked about waits until the test lets it go.
    const waits: Array<() => void> = [];
    let asked = 0;
    const pace = () => (++asked % 4 === 0 ? new Promise<void>((resolve) => waits.push(resolve)) : null);
    const { run, deltas } = consume([lines(header, share(), ...frames).join("")], { crypto: port, pace });
    const seen: number[] = [];
    while (seen.length < 3) {
      await until(() => expect(waits).toHaveLength(seen.length + 1));
      await settled();
      // The lines before the wait were read (the header, the share, then frames), none after it.
      seen.push(calls.length);
      expect(asked).toBe(4 * seen.length);
      waits.at(-1)!();
    }
    expect(seen).toEqual([1, 5, 9]);
    expect(await run).toEqual({ text: texts.join(""), toolCalls: [], transcript: "verified" });
    expect(deltas).toEqual(grown(texts));
  });

  const shuffled = [6, 2, 9, 0, 4, 8, 1, 7, 3, 5];
  test.each([
    ["in order", shuffled.map((_, i) => i)],
    ["the last first", shuffled.map((_, i) => shuffled.length - 1 - i)],
    ["shuffled", shuffled],
  ])("answered %s, the frames are shown in their order, each once", async (_name, order) => {
    const texts = words(order.length);
    const { header, frames } = await signedReply(texts);
    const late = lateCrypto();
    const { run, deltas } = consume(lines(header, share(), ...frames), { crypto: late.port });
    await until(() => expect(late.asked).toHaveLength(texts.length));
    for (const seq of order) {
      late.asked[seq]!.answer();
      await settled();
    }
    expect(await run).toEqual({ text: texts.join(""), toolCalls: [], transcript: "verified" });
    expect(deltas).toEqual(grown(texts));
  });

  test("a reply stopped while its stream is still open ends at once and ends the stream", async () => {
    const { header, frames } = await signedReply(["Intro. ", "na ".repeat(30), "more"], { final: false });
    const sent = lines(header, share(), ...frames);
    let ended = false;
    const stream: AsyncIterableIterator<string> = {
      // The lines come, then the stream waits for more that never come.
      next: () => (sent.length > 0 ? Promise.resolve({ done: false, value: sent.shift()! }) : new Promise(() => {})),
      return: async () => {
        ended = true;
        return { done: true, value: undefined };
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
    const late = lateCrypto();
    const { run } = consume([], { crypto: late.port, textChunks: stream });
    await until(() => expect(late.asked).toHaveLength(3));
    for (const call of late.asked) call.answer();
    expect(await run).toEqual({ text: `Intro.${repetitionNotice()}`, toolCalls: [], transcript: "stopped" });
    expect(ended).toBe(true);
  });

  test("frames that come together, their decryptions back at once, are all checked and shown before the next task", async () => {
    // Each task of the page may be followed by a drawing of the reply: frames checked one task
    // each would be drawn one at a time.
    const texts = Array.from({ length: DECRYPT_AHEAD - 1 }, (_, i) => `piece ${i} `.repeat(200));
    const { header, frames } = await signedReply(texts);
    const { port } = standInCrypto();
    let give: (chunk: string) => void = () => {};
    const chunks = [lines(header, share(), frames[0]!).join(""), lines(...frames.slice(1)).join("")];
    const stream: AsyncIterableIterator<string> = {
      next: () =>
        new Promise((resolve) => {
          const chunk = chunks.shift();
          give = () => resolve(chunk === undefined ? { done: true, value: undefined } : { done: false, value: chunk });
        }),
      [Symbol.asyncIterator]() {
        return this;
      },
    };
    const { run, deltas } = consume([], { crypto: port, textChunks: stream });
    give("");
    // The header's check is the platform's and takes its own tasks; the first frame waits for it.
    await until(() => expect(deltas).toHaveLength(1));
    give("");
    await settled();
    expect(deltas).toHaveLength(texts.length);
    give("");
    expect((await run).transcript).toBe("verified");
  });

  const K = 3;
  test.each([
    [
      "the check fails",
      (frame: string) => line({ ...(JSON.parse(frame) as Record<string, unknown>), ciphertext: cipher("tampered") }),
      (late: ReturnType<typeof lateCrypto>) => late.asked[K]!.answer(),
      { code: "chain_mismatch" },
    ],
    ["the decryption fails", (frame: string) => frame, (late: ReturnType<typeof lateCrypto>) => late.asked[K]!.fail(new TypeError("aead::Error")), new TypeError("aead::Error")],
  ] as const)("when %s at frame k with the frames after it decrypted, nothing after frame k-1 is shown", async (_name, alter, end, want) => {
    const texts = words(8);
    const { header, frames } = await signedReply(texts);
    frames[K] = alter(frames[K]!);
    const late = lateCrypto();
    const { run, deltas } = consume(lines(header, share(), ...frames), { crypto: late.port });
    await until(() => expect(late.asked).toHaveLength(texts.length));
    for (let seq = texts.length - 1; seq > K; seq--) late.asked[seq]!.answer();
    for (let seq = 0; seq < K; seq++) late.asked[seq]!.answer();
    await until(() => expect(deltas).toHaveLength(K));
    end(late);
    const err = await failure(run);
    if (want instanceof Error) expect(err).toEqual(want);
    else expect(err).toMatchObject(want);
    expect(deltas).toEqual(grown(texts.slice(0, K)));
  });
});

/** The text `before` with `added` added (at its end, or to the thinking of a reply of thinking alone). */
function grownBy(before: string, added: ReplyGrowth): string {
  if (typeof added === "string") return before + added;
  expect(before.endsWith(THINKING_MARKER_BLOCK)).toBe(true);
  return before.slice(0, -THINKING_MARKER_BLOCK.length) + added.thinking + THINKING_MARKER_BLOCK;
}

describe("a reply's updates as what they add", () => {
  const REPLY = replyTokens(400).join("");
  const THOUGHT = "Weigh the question. ".repeat(40).trim();
  const answerFrames = (pieces: string[]) => pieces.map((p, i) => delta({ content: p }, i === pieces.length - 1 ? "stop" : null));
  // The plaintext of each encrypted frame, and how many updates do not say what they added (the
  // first, the first after the answer's start when the thinking grew with it, and the ones where
  // think tags are taken apart).
  type Shape = { frames: string[]; untold: number | "all" };
  const shapes: Array<[string, (seed: number) => Shape, string]> = [
    ["answer frames", (seed) => ({ frames: answerFrames(randomPieces(REPLY, seed)), untold: 1 }), REPLY],
    ["the thinking whole, then answer frames", (seed) => ({ frames: [delta({ reasoning: THOUGHT }), ...answerFrames(randomPieces(REPLY, seed))], untold: 1 }), `${THOUGHT}${THINKING_MARKER_BLOCK}${REPLY}`],
    [
      "the thinking in pieces, then answer frames",
      (seed) => {
        const thinking = randomPieces(THOUGHT, seed + 3).map((p) => delta({ reasoning: p }));
        return { frames: [...thinking, ...answerFrames(randomPieces(REPLY, seed))], untold: 1 };
      },
      `${THOUGHT}${THINKING_MARKER_BLOCK}${REPLY}`,
    ],
    [
      "the answer so far resent in each frame",
      (seed) => {
        let sofar = "";
        return { frames: randomPieces(REPLY.slice(0, 6000), seed).map((p) => delta({ content: (sofar += p) })), untold: 1 };
      },
      REPLY.slice(0, 6000),
    ],
    ["frames cut anywhere between encrypted frames", (seed) => ({ frames: randomPieces(answerFrames(randomPieces(REPLY, seed + 7)).join(""), seed), untold: 1 }), REPLY],
    ["plain text", (seed) => ({ frames: randomPieces(REPLY, seed), untold: 1 }), REPLY],
    // Think tags: the first update and the ones about the closing tag are not told (the text is
    // looked at whole there); the open tag's text and the answer after the span are.
    ["plain text with think tags", (seed) => ({ frames: randomPieces(`<think>${THOUGHT}</think>${REPLY}`, seed), untold: 2 }), `${THOUGHT}${THINKING_MARKER_BLOCK}${REPLY.trim()}`],
    ["think tags in answer frames", (seed) => ({ frames: answerFrames(randomPieces(`<think>${THOUGHT}</think>${REPLY}`, seed)), untold: 2 }), `${THOUGHT}${THINKING_MARKER_BLOCK}${REPLY.trim()}`],
  ];
  test.each(shapes.flatMap(([name, shape, whole]) => [1, 2, 3].map((seed) => [name, seed, shape, whole] as const)))(
    "%s (seed %i): each addition told is what the text grew by, and the reply ends as its whole text",
    async (_name, seed, shapeOf, whole) => {
      const shape = shapeOf(seed);
      const { header, frames } = await signedReply(shape.frames);
      const updates: Array<{ text: string; added?: ReplyGrowth }> = [];
      const { port } = standInCrypto();
      const r = await readConfidentialReply(
        { crypto: port, engineId: "engine-a", onDelta: (text, added) => void updates.push(added === undefined ? { text } : { text, added }) },
        pieces(...lines(header, share(), ...frames, trailer)),
        "application/vrim+json-stream",
        SESSION,
        ENVELOPE,
        KEY,
      );
      expect(r.transcript).toBe("verified");
      expect(updates.at(-1)!.text).toBe(whole);
      let told = 0;
      for (const [i, u] of updates.entries()) {
        if (u.added === undefined) continue;
        told++;
        expect(u.text, `update ${i}`).toBe(grownBy(updates[i - 1]!.text, u.added));
      }
      expect(updates.length).toBeGreaterThan(20);
      expect(updates.length - told).toBe(shape.untold === "all" ? updates.length : shape.untold);
    },
  );

  test("the limit notice and a repetition loop's cut are told as what they are", async () => {
    const notice = limitNotice();
    const limited = await signedReply([delta({ content: "Half " }), delta({ content: "an answer" }, "length")]);
    const updates: Array<[string, ReplyGrowth | undefined]> = [];
    const onDelta = (text: string, added?: ReplyGrowth) => void updates.push([text, added]);
    await consume(lines(limited.header, share(), ...limited.frames), { onDelta }).run;
    expect(updates).toEqual([
      ["Half ", undefined],
      ["Half an answer", "an answer"],
      [`Half an answer${notice}`, notice],
    ]);
    // A limit told early: the notice follows each update, and the next frame's text is not the text before followed by more.
    updates.length = 0;
    const early = await signedReply([delta({ content: "cut" }), delta({ content: " more" })]);
    await consume(lines(early.header, status("streaming", { detail: "finish_reason=length" }), share(), ...early.frames), { onDelta }).run;
    expect(updates).toEqual([
      ["cut", undefined],
      [`cut${notice}`, notice],
      ["cut more", undefined],
      [`cut more${notice}`, notice],
    ]);
    updates.length = 0;
    const loop = await signedReply([delta({ content: "Intro. " }), delta({ content: "na ".repeat(30) })]);
    await consume(lines(loop.header, share(), ...loop.frames), { onDelta }).run;
    expect(updates).toEqual([
      ["Intro. ", undefined],
      [`Intro.${repetitionNotice()}`, undefined],
    ]);
  });

  // Plain text between frames replaces what the frames showed, and frames after it replace it.
  test.each([
    ["frames, plain text, frames", [delta({ content: "a" }), "plain", delta({ content: "b" }), delta({ content: "c" })], [["a"], ["plain"], ["ab"], ["abc", "c"]]],
    ["plain text, frames, plain text", ["pl", delta({ content: "x" }), "ain", "!"], [["pl"], ["x"], ["plain"], ["plain!", "!"]]],
    ["the answer resent whole", [delta({ content: "ab" }), delta({ content: "abcd" }), delta({ content: "e" })], [["ab"], ["abcd", "cd"], ["abcde", "e"]]],
  ])("%s: an addition is told only against the display before it", async (_name, texts, want) => {
    const { header, frames } = await signedReply(texts);
    const updates: Array<[string, ReplyGrowth?]> = [];
    await consume(lines(header, share(), ...frames), { onDelta: (text, added) => void updates.push(added === undefined ? [text] : [text, added]) }).run;
    expect(updates).toEqual(want);
  });

  test("the older single-JSON reply's updates tell what they added too", async () => {
    const { port } = standInCrypto();
    const two = delta({ content: " two" });
    // A frame cut in two between chunks: its first half adds nothing yet.
    const chunks = [delta({ content: "one" }), two.slice(0, 9), two.slice(9), delta({ content: " three" })].map(cipher);
    const updates: Array<[string, ReplyGrowth?]> = [];
    await readSingleJsonReply({ crypto: port, engineId: "e", onDelta: (text, added) => void updates.push(added === undefined ? [text] : [text, added]) }, JSON.stringify({ server_share: "s", chunks }), SESSION, ENVELOPE);
    expect(updates).toEqual([["one"], ["one", ""], ["one two", " two"], ["one two three", " three"]]);
  });
});

describe("the debug records", () => {
  beforeEach(() => localStorage.setItem("velmora.debugVrimStream", "1"));
  const records = (spy: { mock: { calls: unknown[][] } }) => spy.mock.calls.map((c) => c[1] as { kind: string; location: string; message: string; data: Record<string, unknown> });

  test("the end of a stream and a missing final frame are recorded with the stream's counts", async () => {
    const spy = vi.spyOn(console, "debug").mockImplementation(() => {});
    let clock = 1_000;
    configureTrustPorts({ now: () => (clock += 250) });
    const { header, frames } = await signedReply(["a"], { final: false });
    const details = Array.from({ length: 10 }, (_, i) => status(`p${i}`, { detail: `${"d".repeat(90)}${i}` }));
    await consume(lines(header, ...details, share(), ...frames)).run;
    const [eof, partial] = records(spy);
    expect(eof).toMatchObject({ kind: "B", location: "vrim-stream-consumer:eof", message: "VRIM textChunks EOF before transcript finish" });
    expect(eof!.data).toEqual({
      path: "textChunks",
      elapsedMs: 250,
      aborted: false,
      ciphertextFrames: 1,
      parsedLines: 12,
      sawServerShare: true,
      finishReason: null,
      statusPhases: ["p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"],
      statusDetails: Array.from({ length: 8 }, () => "d".repeat(80)),
    });
    expect(partial).toMatchObject({ kind: "B", location: "vrim-stream-consumer:finishTranscript", message: "VRIM transcript missing final; accepting partial stream" });
  });

  test("a failure that is no error object is recorded by its text", async () => {
    const spy = vi.spyOn(console, "debug").mockImplementation(() => {});
    const { header, frames } = await signedReply(["a"]);
    const crypto = { decryptChunk: async () => Promise.reject("aead::Error") } as unknown as ConfidentialCryptoPort;
    expect(await consume(lines(header, share(), ...frames), { crypto }).run.catch((e: unknown) => e)).toBe("aead::Error");
    const failed = records(spy).find((r) => r.message === "VRIM textChunks consume failed")!;
    expect(failed).toMatchObject({ kind: "C", data: { name: "Error", message: "aead::Error", transcriptCode: null } });
  });

  test.each([
    ["a transcript failure", "B"],
    ["an abort", "A"],
    ["any other failure", "C"],
  ])("%s is recorded as kind %s", async (name, kind) => {
    const spy = vi.spyOn(console, "debug").mockImplementation(() => {});
    const stop = new AbortController();
    let body: string[];
    const over: Partial<Parameters<typeof consumeVrimNdjsonTextChunks>[0]> = { signal: stop.signal };
    if (name === "a transcript failure") body = lines((await signedReply([])).header);
    else if (name === "an abort") {
      body = ["x"];
      stop.abort();
    } else {
      const { header, frames } = await signedReply(["a"]);
      body = lines(header, share(), ...frames);
      over.crypto = { decryptChunk: async () => Promise.reject(new Error(`bad ${"e".repeat(300)}`)) } as unknown as ConfidentialCryptoPort;
    }
    const err = await failure(consume(body, over).run);
    const failed = records(spy).find((r) => r.message === "VRIM textChunks consume failed")!;
    expect(failed).toMatchObject({ kind, location: "vrim-stream-consumer:consume" });
    expect(failed.data).toMatchObject({ path: "textChunks", aborted: name === "an abort", transcriptCode: name === "a transcript failure" ? "truncated" : null });
    if (name !== "an abort") expect(failed.data).toMatchObject({ name: err!.name, message: err!.message.slice(0, 240) });
    expect((failed.data.message as string).length).toBeLessThanOrEqual(240);
    expect(failed.data).toMatchObject({ statusPhases: [], statusDetails: [] });
    if (name === "a transcript failure")
      expect(records(spy)).toContainEqual({ kind: "B", location: "vrim-stream-consumer:finishTranscript", message: "VRIM transcript missing final with no ciphertext", data: {}, timestamp: expect.any(Number) });
  });
});

describe("the older single-JSON reply", () => {
  const options = (port: ConfidentialCryptoPort, deltas: string[]) => ({ crypto: port, engineId: "engine-a", onDelta: (t: string) => void deltas.push(t) });

  test("each chunk is decrypted with its position and the share; displays grow", async () => {
    const { port, calls } = standInCrypto();
    const deltas: string[] = [];
    const chunks = [cipher(delta({ content: "Hi" }).slice(0, 15)), cipher(delta({ content: "Hi" }).slice(15)), 7, cipher(delta({ content: " you" }))];
    await readSingleJsonReply(options(port, deltas), line({ server_share: "s", chunks }), SESSION, ENVELOPE);
    expect(calls.map((c) => [c.seq, c.serverShare, c.ciphertext, c.clientSession, c.requestEnvelope])).toEqual([
      [0, "s", chunks[0], SESSION, ENVELOPE],
      [1, "s", chunks[1], SESSION, ENVELOPE],
      [2, "s", "", SESSION, ENVELOPE],
      [3, "s", chunks[3], SESSION, ENVELOPE],
    ]);
    expect(deltas).toEqual(["Hi", "Hi", "Hi you"]);
  });

  test.each([
    ["no share and no chunks", line({}), []],
    ["chunks that are no list", line({ server_share: 1, chunks: "x" }), []],
    ["a list instead of an object", "[1]", []],
  ])("%s deliver nothing", async (_name, text, want) => {
    const { port, calls } = standInCrypto();
    const deltas: string[] = [];
    await readSingleJsonReply(options(port, deltas), text, SESSION, ENVELOPE);
    expect(deltas).toEqual(want);
    expect(calls).toEqual([]);
  });

  test("a chunk ending in half a frame shows the frames before it; no text handler is needed", async () => {
    const { port } = standInCrypto();
    const deltas: string[] = [];
    const text = delta({ content: "one" }) + delta({ content: " two" });
    const chunks = [cipher(delta({})), cipher(delta({})), cipher(text.slice(0, text.length - 5)), cipher(text.slice(text.length - 5))];
    await readSingleJsonReply(options(port, deltas), line({ server_share: "s", chunks }), SESSION, ENVELOPE);
    expect(deltas).toEqual(["", "", "one", "one two"]);
    await readSingleJsonReply({ crypto: port, engineId: "engine-a" }, line({ server_share: "s", chunks }), SESSION, ENVELOPE);
    const loop = line({ server_share: "s", chunks: [cipher("na ".repeat(30))] });
    await readSingleJsonReply({ crypto: port, engineId: "engine-a" }, loop, SESSION, ENVELOPE);
  });

  test("the share defaults to empty text", async () => {
    const { port, calls } = standInCrypto();
    await readSingleJsonReply(options(port, []), line({ chunks: [cipher("x")] }), SESSION, ENVELOPE);
    expect(calls[0]!.serverShare).toBe("");
  });

  test("a repetition loop ends the reply with its notice and later chunks are not decrypted", async () => {
    const { port, calls } = standInCrypto();
    const deltas: string[] = [];
    await readSingleJsonReply(options(port, deltas), line({ server_share: "s", chunks: [cipher("Intro. "), cipher("na ".repeat(30)), cipher("more")] }), SESSION, ENVELOPE);
    expect(deltas).toEqual(["Intro. ", `Intro.${repetitionNotice()}`]);
    expect(calls).toHaveLength(2);
    expect(readDiagnosticsEntries().find((e) => e.message === "stop-on-repeat fired")?.detail).toMatch(/transport=vrim$/);
  });
});

describe("reading a reply", () => {
  const read = async (chunks: string[], contentType: string | null, engineId = "engine-a") => {
    const { port, calls } = standInCrypto();
    const deltas: string[] = [];
    const statuses: string[] = [];
    const result = await readConfidentialReply(
      { crypto: port, engineId, onDelta: (t) => void deltas.push(t), onStatus: (s) => void statuses.push(s.phase) },
      pieces(...chunks),
      contentType,
      SESSION,
      ENVELOPE,
    ).catch((e: unknown) => e as Error);
    return { result, calls, deltas, statuses };
  };
  const trustFor = (engineId: string, key: string | null, usage: string | null = null, nested = true) => {
    const bundle = { engine_id: engineId, epoch_id: "epoch-1", ...(key === null ? {} : { identity: { ed25519_public: key } }) };
    stored.records.set(engineId, nested ? { trustBundle: bundle } : bundle);
    if (usage !== null) stored.usageKeys.set(bundle, usage);
  };
  const keyText = encodeBase64Url(KEY.publicKey);

  test("lines are read against the engine's stored key, with think tags split", async () => {
    trustFor("engine-a", keyText);
    const { header, frames } = await signedReply(["<think>hm</think>", "yes"]);
    const { result, deltas, statuses } = await read(lines(header, status("thinking"), share(), ...frames), null);
    expect(result).toEqual({ text: `hm${THINKING_MARKER_BLOCK}yes`, toolCalls: [], transcript: "verified" });
    expect(deltas.at(-1)).toBe(`hm${THINKING_MARKER_BLOCK}yes`);
    expect(statuses).toEqual(["thinking"]);
  });

  test("a stream labelled plain JSON whose first piece is only the header is still read as lines", async () => {
    trustFor("engine-a", keyText);
    const { header, frames } = await signedReply(["late"]);
    const { result } = await read([`${header}\n`, lines(share(), ...frames).join("")], "application/json");
    expect(result).toEqual({ text: "late", toolCalls: [], transcript: "verified" });
  });

  test("the older object is read whole, whatever its pieces, and is unverified", async () => {
    const body = line({ server_share: "s", chunks: [cipher("old "), cipher("form")] });
    const { result, deltas } = await read([body.slice(0, 5), body.slice(5)], "application/json");
    expect(result).toEqual({ text: "", toolCalls: [], transcript: "unverified" });
    expect(deltas).toEqual(["old ", "old form"]);
  });

  test.each([
    ["a blank body", [" ", "\n"], "application/json", "VRIM chat failed: empty response from gateway"],
    ["no body", [], "application/json", "VRIM chat failed: empty response from gateway"],
    // Text that is no JSON object may still be lines: it is read as a stream, which holds nothing.
    ["a body that is no JSON", ["<html>"], "text/html", EN.noData],
  ])("%s fails", async (_name, chunks, contentType, message) => {
    const { result } = await read(chunks, contentType);
    expect((result as Error).message).toBe(message);
  });

  test("an older object followed by more text is a JSON error, not read as lines", async () => {
    const { result, calls } = await read([`${line({ chunks: [cipher("x")] })}\n{`], "application/json");
    expect(result).toBeInstanceOf(SyntaxError);
    expect(calls).toEqual([]);
  });

  test("a stream needs no text handler, and a stream type is read as lines even when it is one object", async () => {
    trustFor("engine-a", keyText);
    const { header, frames } = await signedReply(["a"]);
    const { port } = standInCrypto();
    const r = await readConfidentialReply({ crypto: port, engineId: "engine-a" }, pieces(...lines(header, share(), ...frames)), null, SESSION, ENVELOPE);
    expect(r).toEqual({ text: "a", toolCalls: [], transcript: "verified" });
    const { result } = await read([status("thinking")], "application/vrim+json-stream");
    expect((result as Error).message).toBe(EN.statusOnly);
  });

  test("the caller's signal reaches the stream", async () => {
    trustFor("engine-a", keyText);
    const { header, frames } = await signedReply(["a", "b"]);
    const stop = new AbortController();
    stop.abort();
    const { port } = standInCrypto();
    const err = await readConfidentialReply({ crypto: port, engineId: "engine-a", signal: stop.signal }, pieces(...lines(frames[0]!, header)), null, SESSION, ENVELOPE).catch((e: unknown) => e);
    expect(err).toMatchObject({ name: "AbortError", message: "Aborted" });
  });

  test("a failure of the decryption is passed on as it is", async () => {
    const failing = { decryptChunk: async () => Promise.reject(new TypeError("aead::Error")) } as unknown as ConfidentialCryptoPort;
    const err = await readConfidentialReply({ crypto: failing, engineId: "engine-a" }, pieces(line({ server_share: "s", chunks: ["x"] })), "application/json", 1, ENVELOPE).catch(
      (e: unknown) => e,
    );
    expect(err).toEqual(new TypeError("aead::Error"));
  });

  test.each([
    ["the epoch's usage key first", keyText, "AAAA", true, "ok"],
    ["the identity key when no usage key", null, keyText, true, "ok"],
    ["a record that is itself the bundle", null, keyText, false, "ok"],
    ["a key of padded base64url", null, `${keyText}=`, true, "ok"],
    ["a key with white space round it", ` ${keyText} `, null, true, "ok"],
    ["another key", null, encodeBase64Url(ed25519.getPublicKey(new Uint8Array(32).fill(1))), true, "invalid_header_signature"],
    ["a key that is not base64url", null, "not+base64", true, "transcript_key_missing"],
    ["a key one byte short", null, encodeBase64Url(KEY.publicKey.subarray(0, 31)), true, "transcript_key_missing"],
    ["a key one byte long", null, encodeBase64Url(new Uint8Array([...KEY.publicKey, 0])), true, "transcript_key_missing"],
    ["a blank key", "  ", null, true, "transcript_key_missing"],
    ["no key", null, null, true, "transcript_key_missing"],
  ] as const)("the transcript key: %s", async (_name, usage, identity, nested, want) => {
    trustFor("engine-a", identity, usage, nested);
    const { header, frames } = await signedReply(["ok"]);
    const { result } = await read(lines(header, share(), ...frames), null);
    expect(result instanceof Error ? (result as Error & { code?: string }).code : result.text).toBe(want);
  });

  test("the key's expectations are the request's nonce and the bundle's engine and epoch", () => {
    trustFor("engine-a", encodeBase64Url(KEY.publicKey));
    expect(transcriptKeyForEngine("engine-a", { nonce: "n-9" })).toEqual({
      publicKey: KEY.publicKey,
      expectations: { request_nonce: "n-9", engine_id: "engine-a", epoch_id: "epoch-1" },
    });
    expect(transcriptKeyForEngine("engine-b", { nonce: "n-9" })).toBeNull();
  });
});
