// The hosted engine behind the gateway's confidential chat endpoint. It uses the engines of the
// trust module (their current epoch keys and usage signing key), opens the program's encrypted
// request, and answers with the reply stream: a transcript header signed with the epoch's usage
// key, status lines, the server key share, encrypted frames chained into the transcript, and a
// trailer. What it says is scripted:
//
//   engine-chat.script {steps, times?, conversation?}
//                                        the next reply (or `times` replies) follows `steps`;
//                                        with `conversation`, only a request whose conversation id
//                                        contains that text takes the script; without a script the
//                                        engine echoes the last user message
//   engine-chat.fail {status, error?, body?, contentType?, times?, maxInFlight?}
//                                        the next request(s) are refused with this answer
//   engine-chat.requests                 what the engine received: {meta, payload, envelopeKeys}
//   engine-chat.facts                    counters: replies, completed, cancelled, refused, and
//                                        maxInFlight (the most replies streaming at once)
//   engine-chat.timings                  per streamed reply, the engine's own time from the request's
//                                        arrival to its first frame written (ms; the benches take it
//                                        out of the client's figure)
//   engine-chat.streams                  per streamed reply: its conversation id, and when its first
//                                        line was written and when it ended (epoch ms; null while it
//                                        streams)
//   engine-chat.reset                    forget scripts, refusals, counters and timings
//
// Steps (in order): {status, detail?, mode?}; {thinking}; {delta}; {toolCall: {id, name,
// arguments}}; {pause: ms}; {finish: "stop" | "length" | ...} (the final frame); {text} (a plain
// text frame, the older plaintext form); {hangUp: true} (drop the connection there).
// A script may also carry `form: "single"` (the older single-JSON reply, no transcript) and
// `tamper`: "reorder", "drop", "bad_chain", "wrong_nonce", "wrong_engine", "wrong_epoch",
// "after_final", "second_header", "no_final", "bad_signature", "flip_ciphertext", "no_header"
// (frames without the signed header line), "no_chain" (frame 1 without its chain value).
import { randomBytes } from "node:crypto";

import * as E from "../../vrim-engine.mjs";
import * as C from "../engine-crypto.mjs";
import { reply } from "../server.mjs";

export const TRANSCRIPT_HEADER_DOMAIN = "VRIM-RESPONSE-TRANSCRIPT-HEADER-v1";
export const TRANSCRIPT_FRAME_DOMAIN = "VRIM-RESPONSE-TRANSCRIPT-FRAME-v1";
export const STREAM_CONTENT_TYPE = "application/vrim+json-stream";

// The transcript's canonical JSON: members sorted by UTF-16 code units, no white space, the
// short escapes and \u00XX for the other characters below 0x20, everything else as itself.
function canonicalText(s) {
  let out = '"';
  for (const ch of s) {
    const cp = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === "\\") out += "\\\\";
    else if (cp === 8) out += "\\b";
    else if (cp === 12) out += "\\f";
    else if (cp === 10) out += "\\n";
    else if (cp === 13) out += "\\r";
    else if (cp === 9) out += "\\t";
    else if (cp < 0x20) out += "\\u" + cp.toString(16).padStart(4, "0");
    else out += ch;
  }
  return out + '"';
}
export function transcriptCanonical(obj) {
  const keys = Object.keys(obj).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return "{" + keys.map((k) => canonicalText(k) + ":" + canonicalText(String(obj[k]))).join(",") + "}";
}

/** The bytes a transcript header signs and the chain starts from. */
export function headerBytes(header) {
  const { vrim_transcript, request_nonce, engine_id, epoch_id, content_alg } = header;
  return E.concat(
    E.utf8(TRANSCRIPT_HEADER_DOMAIN),
    new Uint8Array([0]),
    E.utf8(transcriptCanonical({ vrim_transcript, request_nonce, engine_id, epoch_id, content_alg })),
  );
}

/** chain(s+1) from chain(s). */
export function nextChain(chain, seq, final, ciphertext) {
  const seqBytes = new Uint8Array(8);
  new DataView(seqBytes.buffer).setBigUint64(0, BigInt(seq));
  return C.sha256(
    E.concat(E.utf8(TRANSCRIPT_FRAME_DOMAIN), new Uint8Array([0]), chain, seqBytes, new Uint8Array([final ? 1 : 0]), ciphertext),
  );
}

// Plain Uint8Array (not Buffer): the noble libraries check the constructor's name.
const rand = (n) => new Uint8Array(randomBytes(n));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const deltaFrame = (delta, finish = null) => ({ type: "openai_delta", choices: [{ delta, finish_reason: finish }] });

function lastUserText(payload) {
  const users = (payload.messages ?? []).filter((m) => m.role === "user");
  const last = users[users.length - 1];
  if (!last) return "";
  if (typeof last.content === "string") return last.content;
  return (last.content ?? []).filter((p) => p.type === "text").map((p) => p.text).join(" ");
}

function defaultSteps(payload) {
  const steps = [{ status: "mode", mode: "chat" }];
  if (payload.enable_thinking) steps.push({ status: "thinking" }, { thinking: "Reading the question." });
  steps.push({ status: "streaming" }, { delta: "You said: " }, { delta: lastUserText(payload) }, { finish: "stop" });
  return steps;
}

export async function setup(world, state) {
  const trust = () => world.state.trust;
  state.scripts = [];
  state.refusals = [];
  state.received = [];
  state.timings = [];
  state.streams = [];
  state.counts = { replies: 0, completed: 0, cancelled: 0, refused: 0, maxInFlight: 0 };
  state.inFlight = 0;

  const refuse = (r) => {
    state.counts.refused += 1;
    const status = r.status;
    if (r.body !== undefined) return { status, headers: { "Content-Type": r.contentType ?? "text/html" }, body: r.body };
    const body = { error: r.error ?? "" };
    if (r.maxInFlight !== undefined) body.maxInFlight = r.maxInFlight;
    return reply.json(body, status);
  };

  world.gateway.add("POST", "/v1/vrim/chat/completions", (req) => {
    const arrived = performance.now();
    const refusal = state.refusals[0];
    if (refusal) {
      refusal.times -= 1;
      if (refusal.times <= 0) state.refusals.shift();
      return refuse(refusal);
    }
    let env;
    try {
      env = req.json();
    } catch {
      return reply.error(400, "invalid_envelope");
    }
    if (!env || typeof env !== "object" || !env.e2e || typeof env.nonce !== "string") return reply.error(400, "invalid_envelope");
    const engine = trust()?.engineById?.(env.engine_id);
    if (!engine) return reply.error(503, "no_engine");
    if (!engine.healthy) return reply.error(503, "unhealthy");
    const epoch = engine.epoch;
    // A request sealed for keys the engine no longer holds: the client must fetch the new epoch.
    if (env.e2e.engine_x25519 !== epoch.x25519_public || env.e2e.engine_mlkem_encap !== epoch.mlkem_encapsulation_key)
      return reply.error(409, "epoch_mismatch");
    let opened;
    try {
      opened = C.openRequest(env, { mlkemSecret: epoch.secret.mlkemDecapsulationKey, x25519Secret: epoch.secret.x25519Secret });
    } catch {
      return reply.error(400, "decrypt_failed");
    }
    if (C.payloadHash(opened.payload) !== env.payload_hash) return reply.error(400, "payload_hash_mismatch");
    if (typeof env.e2e.client_share !== "string") return reply.error(400, "missing_client_share");
    state.received.push({ meta: env.meta ?? null, payload: opened.payload, envelopeKeys: Object.keys(env), signed: typeof env.sig === "string" });

    const conversation = String(env.meta?.conversation_id ?? "");
    const at = state.scripts.findIndex((s) => s.conversation === undefined || conversation.includes(s.conversation));
    const script = at >= 0 ? state.scripts[at] : undefined;
    if (script) {
      script.times -= 1;
      if (script.times <= 0) state.scripts.splice(at, 1);
    }
    const steps = script?.steps ?? defaultSteps(opened.payload);
    const { serverShare, key } = C.serverShare(env, { mlkemM: rand(32), x25519Secret: rand(32) });
    state.counts.replies += 1;
    if (script?.form === "single") {
      const chunks = [];
      for (const s of steps) {
        const plain = s.text ?? (s.delta !== undefined ? JSON.stringify(deltaFrame({ content: s.delta })) : null);
        if (plain !== null) chunks.push(E.b64u(C.encryptChunk(key, env, chunks.length, E.utf8(plain))));
      }
      state.counts.completed += 1;
      return reply.json({ server_share: E.b64u(serverShare), chunks });
    }
    state.inFlight += 1;
    state.counts.maxInFlight = Math.max(state.counts.maxInFlight, state.inFlight);
    const times = { conversation, startedAt: null, endedAt: null };
    state.streams.push(times);
    return reply.stream(
      replyLines({ env, engine, epoch, steps, tamper: script?.tamper ?? null, serverShare, key, arrived, times }),
      STREAM_CONTENT_TYPE,
      200,
      (aborted) => {
        times.endedAt = Date.now();
        state.inFlight -= 1;
        if (aborted) state.counts.cancelled += 1;
        else state.counts.completed += 1;
      },
    );
  });

  async function* replyLines({ env, engine, epoch, steps, tamper, serverShare, key, arrived, times }) {
    times.startedAt = Date.now();
    const line = (o) => JSON.stringify(o) + "\n";
    const header = {
      vrim_transcript: "1.0",
      request_nonce: tamper === "wrong_nonce" ? E.b64u(rand(16)) : env.nonce,
      engine_id: tamper === "wrong_engine" ? "velmora-engine-other" : engine.engine_id,
      epoch_id: tamper === "wrong_epoch" ? `${epoch.epoch_id}-old` : epoch.epoch_id,
      content_alg: "chacha20poly1305",
    };
    const hb = headerBytes(header);
    let sig = C.ed25519Sign(hb, epoch.secret.usageSigningSecret);
    if (tamper === "bad_signature") sig = C.ed25519Sign(hb, rand(32));
    let chain = C.sha256(hb);
    let seq = 0;
    const frame = (plain, final) => {
      let ct = C.encryptChunk(key, env, seq, E.utf8(plain));
      chain = nextChain(chain, seq, final, ct);
      if (tamper === "flip_ciphertext" && seq === 1) ct = Uint8Array.from(ct, (b, i) => (i === 0 ? b ^ 1 : b));
      const f = { vrim_stream: "1.0", seq, ciphertext: E.b64u(ct), chain: E.b64u(chain) };
      if (tamper === "bad_chain" && seq === 1) f.chain = E.b64u(rand(32));
      if (tamper === "no_chain" && seq === 1) delete f.chain;
      if (final) f.final = true;
      seq += 1;
      return f;
    };
    if (tamper !== "no_header") yield line({ ...header, sig: E.b64u(sig) });
    yield line({ vrim_stream: "1.0", server_share: E.b64u(serverShare) });
    const held = [];
    let finished = false;
    for (const s of steps) {
      if (s.pause) {
        await sleep(s.pause);
        continue;
      }
      if (s.hangUp) {
        yield reply.HANG_UP;
        return;
      }
      if (s.status !== undefined) {
        const st = { vrim_stream: "1.0", type: "status", phase: s.status };
        if (s.detail !== undefined) st.detail = s.detail;
        if (s.mode !== undefined) st.mode = s.mode;
        yield line(st);
        continue;
      }
      let plain;
      if (s.thinking !== undefined) plain = JSON.stringify(deltaFrame({ reasoning_content: s.thinking }));
      else if (s.delta !== undefined) plain = JSON.stringify(deltaFrame({ content: s.delta }));
      else if (s.toolCall) {
        const { id, name, arguments: args } = s.toolCall;
        plain = JSON.stringify(deltaFrame({ tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: args } }] }));
      } else if (s.text !== undefined) plain = s.text;
      else if (s.finish !== undefined) {
        if (tamper === "no_final") continue;
        plain = JSON.stringify(deltaFrame({}, s.finish));
        finished = true;
      } else continue;
      const f = frame(plain, finished);
      if (tamper === "drop" && f.seq === 1) continue;
      if (tamper === "reorder" && f.seq === 1) {
        held.push(f);
        continue;
      }
      if (f.seq === 0) state.timings.push(performance.now() - arrived);
      yield line(f);
      for (const h of held.splice(0)) yield line(h);
      if (tamper === "second_header" && f.seq === 0) yield line({ ...header, sig: E.b64u(sig) });
    }
    for (const h of held.splice(0)) yield line(h);
    if (tamper === "after_final") yield line(frame(JSON.stringify(deltaFrame({ content: " more" })), false));
    yield line({ vrim_stream: "1.0", type: "trailer", usage_report: E.b64u(E.utf8(JSON.stringify({ frames: seq }))) });
  }

  world.defineCommand("engine-chat.script", ({ steps, times = 1, form, tamper, conversation }) => {
    state.scripts.push({ steps, times, form, tamper, conversation });
  });
  world.defineCommand("engine-chat.fail", (r) => {
    state.refusals.push({ ...r, times: r.times ?? 1 });
  });
  world.defineCommand("engine-chat.requests", () => state.received);
  world.defineCommand("engine-chat.facts", () => ({ ...state.counts }));
  world.defineCommand("engine-chat.timings", () => [...state.timings]);
  world.defineCommand("engine-chat.streams", () => state.streams.map((t) => ({ ...t })));
  world.defineCommand("engine-chat.reset", () => {
    state.scripts = [];
    state.refusals = [];
    state.received = [];
    state.timings = [];
    state.streams = [];
    state.counts = { replies: 0, completed: 0, cancelled: 0, refused: 0, maxInFlight: 0 };
    state.inFlight = 0;
  });
  world.facts.engineChat = { path: "/v1/vrim/chat/completions", contentType: STREAM_CONTENT_TYPE };
}
