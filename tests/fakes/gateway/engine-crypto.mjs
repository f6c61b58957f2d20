// The fake engine's own cryptography on Node's built-in primitives (X25519, Ed25519,
// ChaCha20-Poly1305, HKDF and SHA-256 from OpenSSL), ML-KEM-768 from the noble library (Node's
// OpenSSL has none). It stands in for a hosted engine, whose speed is not the program's: with
// the pure-JavaScript curves a reply's first frame took the fake several milliseconds. The bytes
// on the wire are those of `vrim-engine.mjs`, which stays the independent engine half the
// cross-implementation checks and known-answer vectors use.
import { createCipheriv, createDecipheriv, createHash, createPrivateKey, createPublicKey, diffieHellman, hkdfSync, sign } from "node:crypto";

import { canonical, concat, fromB64u, ml_kem768, utf8, chunkNonce } from "../vrim-engine.mjs";

// DER prefixes of a raw 32-byte key: PKCS #8 for private keys, SPKI for public ones.
const X25519_PRIVATE = Buffer.from("302e020100300506032b656e04220420", "hex");
const X25519_PUBLIC = Buffer.from("302a300506032b656e032100", "hex");
const ED25519_PRIVATE = Buffer.from("302e020100300506032b657004220420", "hex");

const privateKey = (prefix, raw) => createPrivateKey({ key: Buffer.concat([prefix, raw]), format: "der", type: "pkcs8" });
const publicKey = (prefix, raw) => createPublicKey({ key: Buffer.concat([prefix, raw]), format: "der", type: "spki" });

// An epoch's secrets live as long as the epoch: their key objects are made once.
const keyObjects = new WeakMap();
function keyObject(prefix, raw) {
  let k = keyObjects.get(raw);
  if (!k) {
    k = privateKey(prefix, Buffer.from(raw));
    keyObjects.set(raw, k);
  }
  return k;
}

const bytes = (b) => new Uint8Array(b.buffer, b.byteOffset, b.length);

export const sha256 = (data) => bytes(createHash("sha256").update(data).digest());

function x25519Shared(secretKey, peerPublic) {
  return bytes(diffieHellman({ privateKey: secretKey, publicKey: publicKey(X25519_PUBLIC, Buffer.from(peerPublic)) }));
}

function x25519Public(secretKey) {
  const der = createPublicKey(secretKey).export({ format: "der", type: "spki" });
  return bytes(der.subarray(der.length - 32));
}

/** Ed25519 signature of `message` by the 32-byte seed `seed`. */
export function ed25519Sign(message, seed) {
  return bytes(sign(null, message, keyObject(ED25519_PRIVATE, seed)));
}

export function deriveKey(secret, label, engineId, kid, nonce) {
  const info = utf8("VRIM-E2E-v1" + label + engineId + kid + nonce);
  return new Uint8Array(hkdfSync("sha256", secret, new Uint8Array(0), info, 32));
}

function seal(key, nonce, plaintext, aad) {
  const c = createCipheriv("chacha20-poly1305", key, nonce, { authTagLength: 16 });
  if (aad) c.setAAD(aad, { plaintextLength: plaintext.length });
  const body = Buffer.concat([c.update(plaintext), c.final()]);
  return bytes(Buffer.concat([body, c.getAuthTag()]));
}

function open(key, nonce, sealed) {
  if (sealed.length < 16) throw new Error("ciphertext too short");
  const d = createDecipheriv("chacha20-poly1305", key, nonce, { authTagLength: 16 });
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return bytes(Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]));
}

export const payloadHash = (payload) => Buffer.from(sha256(utf8(canonical(payload)))).toString("base64url");

/** The engine opening a request: recovers the request key and the payload text. */
export function openRequest(env, secrets) {
  const kemSecret = ml_kem768.decapsulate(fromB64u(env.e2e.mlkem_ciphertext), secrets.mlkemSecret);
  const xs = x25519Shared(keyObject(X25519_PRIVATE, secrets.x25519Secret), fromB64u(env.e2e.client_x25519));
  const key = deriveKey(concat(kemSecret, xs), "request", env.engine_id, env.kid, env.nonce);
  const text = new TextDecoder("utf-8", { fatal: true }).decode(open(key, fromB64u(env.iv), fromB64u(env.ciphertext)));
  return { text, payload: JSON.parse(text) };
}

/** The engine's server share for a request's client share, from the given randomness. */
export function serverShare(env, rnd) {
  const share = fromB64u(env.e2e.client_share);
  if (share.length !== 1216) throw new Error("client share length " + share.length);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(share.subarray(0, 1184), rnd.mlkemM);
  const secret = privateKey(X25519_PRIVATE, Buffer.from(rnd.x25519Secret));
  const xs = x25519Shared(secret, share.subarray(1184));
  const engineId = env.engine_id ?? "engine-dev";
  return {
    serverShare: concat(cipherText, x25519Public(secret)),
    key: deriveKey(concat(sharedSecret, xs), "response", engineId, env.kid, env.nonce),
  };
}

const be32 = (n) => new Uint8Array([(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);

export function encryptChunk(key, env, seq, plaintext) {
  return seal(key, chunkNonce(fromB64u(env.iv), seq), plaintext, be32(seq));
}
