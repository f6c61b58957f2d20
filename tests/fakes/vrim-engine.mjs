// The engine's half of the Vrim protocol, built only on the noble libraries: it opens request
// envelopes made by the client and encrypts reply chunks for the client's response share.
// Used to produce known-answer vectors and as the engine of the fake gateway.
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const nm = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../web/node_modules/');
const load = (p) => import(pathToFileURL(path.join(nm, p)).href);

const { ml_kem768 } = await load('@noble/post-quantum/ml-kem.js');
const { ed25519, x25519 } = await load('@noble/curves/ed25519.js');
const { chacha20poly1305 } = await load('@noble/ciphers/chacha.js');
const { hkdf } = await load('@noble/hashes/hkdf.js');
const { sha256 } = await load('@noble/hashes/sha2.js');

export { ml_kem768, ed25519, x25519, chacha20poly1305, hkdf, sha256 };

const te = new TextEncoder();
export const utf8 = (s) => te.encode(s);

export const b64u = (bytes) => Buffer.from(bytes).toString('base64url');
export function fromB64u(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) throw new Error('bad base64url');
  const out = new Uint8Array(Buffer.from(text, 'base64url'));
  if (b64u(out) !== text) throw new Error('non-canonical base64url');
  return out;
}
export const hex = (bytes) => Buffer.from(bytes).toString('hex');
export const fromHex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
export const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};

// Canonical JSON as the gateway computes it: members sorted by the UTF-8 bytes of their
// names, no white space, the fixed string escapes. JavaScript numbers cannot say whether a
// value was written as an integer or as a float, so integral values are written as integers.
function canonicalString(s) {
  let out = '"';
  for (const ch of s) {
    const cp = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === '\\') out += '\\\\';
    else if (cp === 8) out += '\\b';
    else if (cp === 9) out += '\\t';
    else if (cp === 10) out += '\\n';
    else if (cp === 12) out += '\\f';
    else if (cp === 13) out += '\\r';
    else if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) out += '\\u' + cp.toString(16).padStart(4, '0');
    else out += ch;
  }
  return out + '"';
}
// Shortest round-trip digits d.ddd x 10^e: positional for -5 <= e <= 15 (always a digit after
// the point), otherwise d[.ddd]e±x.
function canonicalFloat(v) {
  const [mant, expText] = Math.abs(v).toExponential().split('e');
  const digits = mant.replace('.', '');
  const e = Number(expText);
  let body;
  if (e >= -5 && e <= 15) {
    if (e >= 0) {
      const int = digits.slice(0, e + 1).padEnd(e + 1, '0');
      body = int + '.' + (digits.length > e + 1 ? digits.slice(e + 1) : '0');
    } else {
      body = '0.' + '0'.repeat(-e - 1) + digits;
    }
  } else {
    body = digits[0] + (digits.length > 1 ? '.' + digits.slice(1) : '') + 'e' + (e < 0 ? '-' : '+') + Math.abs(e);
  }
  return (v < 0 ? '-' : '') + body;
}
export function canonical(v) {
  if (v === null) return 'null';
  if (v === true) return 'true';
  if (v === false) return 'false';
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) throw new Error('non-finite number');
    if (Number.isSafeInteger(v)) return String(v);
    return canonicalFloat(v);
  }
  if (typeof v === 'string') return canonicalString(v);
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  const keys = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return '{' + keys.map((k) => canonicalString(k) + ':' + canonical(v[k])).join(',') + '}';
}
export const payloadHash = (payload) => b64u(sha256(utf8(canonical(payload))));

const SIGNED_ALWAYS = ['vrim_version', 'alg', 'enc', 'kid', 'recipient', 'ts', 'nonce', 'payload_hash'];
const SIGNED_IF_PRESENT = ['ciphertext', 'iv', 'aad', 'engine_id', 'e2e'];
export function signingBytes(env) {
  const o = {};
  for (const k of SIGNED_ALWAYS) o[k] = env[k];
  for (const k of SIGNED_IF_PRESENT) if (env[k] !== undefined && env[k] !== null) o[k] = env[k];
  return utf8(canonical(o));
}
export const signEnvelope = (env, seed) => ({ ...env, sig: b64u(ed25519.sign(signingBytes(env), seed)) });
export const verifyEnvelope = (env, publicKey) =>
  ed25519.verify(fromB64u(env.sig), signingBytes(env), publicKey);

export function deriveKey(secret, label, engineId, kid, nonce) {
  return hkdf(sha256, secret, undefined, utf8('VRIM-E2E-v1' + label + engineId + kid + nonce), 32);
}
const be32 = (n) => new Uint8Array([(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);
export const chunkNonce = (iv, seq) => concat(be32(seq), iv.subarray(4, 12));

// An engine identity from fixed secrets: a 64-byte ML-KEM seed d || z and a 32-byte X25519 secret.
export function engineFromSeeds(engineId, mlkemSeed, x25519Secret, ed25519Seed) {
  const kem = ml_kem768.keygen(mlkemSeed);
  const identity = {
    engine_id: engineId,
    kex: 'X25519MLKEM768',
    mlkem_encapsulation_key: b64u(kem.publicKey),
    x25519_public: b64u(x25519.getPublicKey(x25519Secret)),
    ed25519_public: b64u(ed25519.getPublicKey(ed25519Seed)),
  };
  return { identity, secrets: { mlkemSecret: kem.secretKey, x25519Secret } };
}

// The client's request encryption with every random input given; for known-answer vectors.
export function encryptRequest(base, identity, payload, rnd) {
  const env = { ...base, enc: 'e2e-hybrid-pq', engine_id: identity.engine_id };
  delete env.payload;
  env.payload_hash = payloadHash(payload);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(fromB64u(identity.mlkem_encapsulation_key), rnd.mlkemM);
  const xs = x25519.getSharedSecret(rnd.x25519Secret, fromB64u(identity.x25519_public));
  const key = deriveKey(concat(sharedSecret, xs), 'request', identity.engine_id, env.kid, env.nonce);
  const ct = chacha20poly1305(key, rnd.iv).encrypt(utf8(JSON.stringify(payload)));
  env.iv = b64u(rnd.iv);
  env.ciphertext = b64u(ct);
  env.e2e = { kex: 'X25519MLKEM768' };
  if (rnd.clientShare) env.e2e.client_share = b64u(rnd.clientShare);
  Object.assign(env.e2e, {
    mlkem_ciphertext: b64u(cipherText),
    client_x25519: b64u(x25519.getPublicKey(rnd.x25519Secret)),
    content_alg: 'chacha20poly1305',
    engine_mlkem_encap: identity.mlkem_encapsulation_key,
    engine_x25519: identity.x25519_public,
  });
  return env;
}

// The engine opening a request: recovers the request key and the payload text.
export function openRequest(env, secrets) {
  const kemSecret = ml_kem768.decapsulate(fromB64u(env.e2e.mlkem_ciphertext), secrets.mlkemSecret);
  const xs = x25519.getSharedSecret(secrets.x25519Secret, fromB64u(env.e2e.client_x25519));
  const key = deriveKey(concat(kemSecret, xs), 'request', env.engine_id, env.kid, env.nonce);
  const text = new TextDecoder('utf-8', { fatal: true }).decode(
    chacha20poly1305(key, fromB64u(env.iv)).decrypt(fromB64u(env.ciphertext)));
  return { text, payload: JSON.parse(text) };
}

// The engine's server share for a request's client share, from fixed randomness.
export function serverShare(env, rnd) {
  const share = fromB64u(env.e2e.client_share);
  if (share.length !== 1216) throw new Error('client share length ' + share.length);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(share.subarray(0, 1184), rnd.mlkemM);
  const xs = x25519.getSharedSecret(rnd.x25519Secret, share.subarray(1184));
  const engineId = env.engine_id ?? 'engine-dev';
  return {
    serverShare: concat(cipherText, x25519.getPublicKey(rnd.x25519Secret)),
    key: deriveKey(concat(sharedSecret, xs), 'response', engineId, env.kid, env.nonce),
  };
}

export function encryptChunk(key, env, seq, plaintext) {
  const aad = be32(seq);
  return chacha20poly1305(key, chunkNonce(fromB64u(env.iv), seq), aad).encrypt(plaintext);
}
