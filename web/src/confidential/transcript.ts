// The signed transcript of a confidential reply: the engine signs a header naming the request it
// answers, its engine and its epoch, and every encrypted frame extends a hash chain that starts
// from that header. The gateway in between can therefore neither reorder, drop, truncate nor
// splice frames without the check below failing.
import { bytesEqual, concatBytes, decodeBase64Flexible, utf8 } from "../trust/bytes";
import { trustPorts } from "../trust/ports";
import { sha256Of } from "./sha256";

export const TRANSCRIPT_VERSION = "1.0";
export const TRANSCRIPT_HEADER_DOMAIN = "VRIM-RESPONSE-TRANSCRIPT-HEADER-v1";
export const TRANSCRIPT_FRAME_DOMAIN = "VRIM-RESPONSE-TRANSCRIPT-FRAME-v1";

export type TranscriptErrorCode =
  | "unsupported_version"
  | "invalid_header_signature"
  | "request_mismatch"
  | "engine_mismatch"
  | "epoch_mismatch"
  | "transcript_key_missing"
  | "transcript_header_missing"
  | "transcript_chain_missing"
  | "after_final"
  | "out_of_order"
  | "chain_mismatch"
  | "truncated";

export class TranscriptError extends Error {
  readonly code: TranscriptErrorCode;
  constructor(code: TranscriptErrorCode, message: string) {
    super(message);
    this.name = "TranscriptError";
    this.code = code;
  }
}

export interface TranscriptHeader {
  vrim_transcript: string;
  request_nonce: string;
  engine_id: string;
  epoch_id: string;
  content_alg: string;
  sig: string;
}

export interface TranscriptExpectations {
  request_nonce?: string;
  engine_id?: string;
  epoch_id?: string;
}

export interface TranscriptFrame {
  seq: number;
  ciphertext: string;
  final: boolean;
  chain?: string;
}

function canonicalString(s: string): string {
  let out = '"';
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    const ch = s[i] as string;
    if (ch === '"') out += '\\"';
    else if (ch === "\\") out += "\\\\";
    else if (c === 8) out += "\\b";
    else if (c === 12) out += "\\f";
    else if (c === 10) out += "\\n";
    else if (c === 13) out += "\\r";
    else if (c === 9) out += "\\t";
    else if (c < 0x20) out += "\\u" + c.toString(16).padStart(4, "0");
    else out += ch;
  }
  return out + '"';
}

/** Canonical JSON of a flat object of strings: members sorted by UTF-16 code units, no white space. */
export function canonicalFlatJson(obj: Record<string, string>): string {
  const keys = Object.keys(obj).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return "{" + keys.map((k) => canonicalString(k) + ":" + canonicalString(obj[k] as string)).join(",") + "}";
}

/** What the header signature covers and the chain starts from. */
export function transcriptHeaderBytes(h: TranscriptHeader): Uint8Array {
  const { vrim_transcript, request_nonce, engine_id, epoch_id, content_alg } = h;
  return concatBytes(
    utf8(TRANSCRIPT_HEADER_DOMAIN),
    new Uint8Array([0]),
    utf8(canonicalFlatJson({ vrim_transcript, request_nonce, engine_id, epoch_id, content_alg })),
  );
}

function subtle(): SubtleCrypto {
  const s = trustPorts().subtle();
  if (!s) throw new Error("Web Crypto is not available");
  return s;
}

async function sha256(bytes: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await subtle().digest("SHA-256", bytes as BufferSource));
}

async function ed25519Verify(publicKey: Uint8Array, sig: Uint8Array, msg: Uint8Array): Promise<boolean> {
  if (publicKey.length !== 32 || sig.length !== 64) return false;
  try {
    const key = await subtle().importKey("raw", publicKey as BufferSource, { name: "Ed25519" }, false, ["verify"]);
    return await subtle().verify({ name: "Ed25519" }, key, sig as BufferSource, msg as BufferSource);
  } catch {
    return false;
  }
}

/** Base64url (padding optional) to bytes; throws on text that is not base64url. */
export function decodeBase64Url(text: string): Uint8Array {
  if (!/^[A-Za-z0-9_-]*={0,2}$/.test(text)) throw new Error("invalid base64url");
  const bytes = decodeBase64Flexible(text);
  if (!bytes) throw new Error("invalid base64url");
  return bytes;
}

function seqBytes(seq: number): Uint8Array {
  const out = new Uint8Array(8);
  new DataView(out.buffer).setBigUint64(0, BigInt(seq));
  return out;
}

const FRAME_DOMAIN_BYTES = concatBytes(utf8(TRANSCRIPT_FRAME_DOMAIN), new Uint8Array([0]));

/**
 * chain(s+1) from chain(s) and frame s, computed where it is asked (the web view's digest would
 * answer in a task of its own: see sha256.ts).
 */
export function nextTranscriptChain(chain: Uint8Array, seq: number, final: boolean, ciphertext: Uint8Array): Uint8Array {
  return sha256Of(FRAME_DOMAIN_BYTES, chain, seqBytes(seq), new Uint8Array([final ? 1 : 0]), ciphertext);
}

export class ResponseTranscriptVerifier {
  private complete = false;
  private accepted = 0;

  private constructor(
    readonly header: TranscriptHeader,
    private chain: Uint8Array,
    private expectedSeq: number,
  ) {}

  static async begin(header: TranscriptHeader, publicKey: Uint8Array, expectations: TranscriptExpectations): Promise<ResponseTranscriptVerifier> {
    if (header.vrim_transcript !== TRANSCRIPT_VERSION)
      throw new TranscriptError("unsupported_version", `unsupported transcript version: ${header.vrim_transcript}`);
    const bytes = transcriptHeaderBytes(header);
    const sig = decodeBase64Url(header.sig);
    // The chain's start is hashed while the signature is checked; it is used only once it passed.
    const start = sha256(bytes);
    start.catch(() => {});
    if (!(await ed25519Verify(publicKey, sig, bytes))) throw new TranscriptError("invalid_header_signature", "invalid transcript header signature");
    const exp = expectations;
    if (exp.request_nonce && exp.request_nonce !== header.request_nonce)
      throw new TranscriptError("request_mismatch", `transcript answers ${header.request_nonce}, expected ${exp.request_nonce}`);
    if (exp.engine_id && exp.engine_id !== header.engine_id)
      throw new TranscriptError("engine_mismatch", `transcript from ${header.engine_id}, expected ${exp.engine_id}`);
    if (exp.epoch_id && exp.epoch_id !== header.epoch_id)
      throw new TranscriptError("epoch_mismatch", `transcript epoch ${header.epoch_id}, expected ${exp.epoch_id}`);
    return new ResponseTranscriptVerifier(header, await start, 0);
  }

  get isComplete(): boolean {
    return this.complete;
  }

  /** Checks one frame against the chain; gives its ciphertext bytes. */
  async accept(frame: TranscriptFrame): Promise<Uint8Array> {
    if (this.complete) throw new TranscriptError("after_final", `frame ${frame.seq} after final`);
    if (frame.seq !== this.expectedSeq) throw new TranscriptError("out_of_order", `expected seq ${this.expectedSeq}, got ${frame.seq}`);
    const ciphertext = decodeBase64Url(frame.ciphertext);
    const claimed = decodeBase64Url(frame.chain ?? "");
    const next = nextTranscriptChain(this.chain, frame.seq, frame.final, ciphertext);
    if (!bytesEqual(next, claimed)) throw new TranscriptError("chain_mismatch", `frame ${frame.seq} chain mismatch`);
    this.chain = next;
    this.expectedSeq += 1;
    this.accepted += 1;
    if (frame.final) this.complete = true;
    return ciphertext;
  }

  finish(): void {
    if (!this.complete) throw new TranscriptError("truncated", `transcript ended after ${this.accepted} frames without a final frame`);
  }
}
