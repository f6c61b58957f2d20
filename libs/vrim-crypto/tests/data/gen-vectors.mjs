// Writes the known-answer vectors of the Vrim protocol, computed with the noble libraries only
// (web/node_modules): the primitives' beside this script, the whole requests and replies into
// libs/vrim-e2e/tests/data/. Run from anywhere: node libs/vrim-crypto/tests/data/gen-vectors.mjs
// (the iterated ML-KEM value has its own script, gen-mlkem-iterated.mjs).
import { writeFileSync } from 'node:fs';
import * as E from '../../../../tests/fakes/vrim-engine.mjs';

const here = new URL('./', import.meta.url);
const e2eData = new URL('../../../vrim-e2e/tests/data/', import.meta.url);
const writeTo = (dir, name, value) => writeFileSync(new URL(name, dir), JSON.stringify(value, null, 1) + '\n');
const write = (name, value) => writeTo(here, name, value);

// Reproducible "random" bytes.
const bytes = (label, n) => {
  const parts = [];
  for (let i = 0; parts.length * 32 < n; i++) parts.push(E.sha256(E.utf8(`${label}/${i}`)));
  return E.concat(...parts).subarray(0, n);
};
const { hex } = E;

// --- ML-KEM-768 -----------------------------------------------------------------------------
const mlkem = [];
for (let i = 0; i < 4; i++) {
  const seed = bytes(`mlkem-seed-${i}`, 64);
  const m = bytes(`mlkem-m-${i}`, 32);
  const kp = E.ml_kem768.keygen(seed);
  const enc = E.ml_kem768.encapsulate(kp.publicKey, m);
  const tampered = enc.cipherText.slice();
  tampered[(i * 97) % tampered.length] ^= 1 << (i % 8);
  mlkem.push({
    d_z: hex(seed), m: hex(m), ek: hex(kp.publicKey), dk: hex(kp.secretKey),
    ciphertext: hex(enc.cipherText), shared_secret: hex(enc.sharedSecret),
    tampered_ciphertext: hex(tampered),
    tampered_shared_secret: hex(E.ml_kem768.decapsulate(tampered, kp.secretKey)),
  });
  if (hex(E.ml_kem768.decapsulate(enc.cipherText, kp.secretKey)) !== hex(enc.sharedSecret)) throw new Error('kem');
}
write('mlkem768.json', mlkem);

// --- X25519, Ed25519, HKDF, ChaCha20-Poly1305 ----------------------------------------------
const x = [];
for (let i = 0; i < 4; i++) {
  const a = bytes(`x25519-a-${i}`, 32), b = bytes(`x25519-b-${i}`, 32);
  const pb = E.x25519.getPublicKey(b);
  x.push({ secret: hex(a), public: hex(E.x25519.getPublicKey(a)), peer_public: hex(pb),
           shared: hex(E.x25519.getSharedSecret(a, pb)) });
}
write('x25519.json', x);

const ed = [];
for (const [i, len] of [0, 1, 64, 1000].entries()) {
  const seed = bytes(`ed25519-seed-${i}`, 32), msg = bytes(`ed25519-msg-${i}`, len);
  ed.push({ seed: hex(seed), public: hex(E.ed25519.getPublicKey(seed)), message: hex(msg),
            signature: hex(E.ed25519.sign(msg, seed)) });
}
write('ed25519.json', ed);

const hk = [];
for (const [i, [ikmLen, info, len]] of [[64, 'VRIM-E2E-v1requestengine-1kidnonce', 32], [32, '', 32], [64, 'x', 100]].entries()) {
  const ikm = bytes(`hkdf-ikm-${i}`, ikmLen);
  hk.push({ ikm: hex(ikm), info: hex(E.utf8(info)), length: len,
            okm: hex(E.hkdf(E.sha256, ikm, undefined, E.utf8(info), len)) });
}
write('hkdf.json', hk);

const aead = [];
for (const [i, [ptLen, aadLen]] of [[0, 0], [0, 4], [1, 4], [1024, 4], [333, 0]].entries()) {
  const key = bytes(`aead-key-${i}`, 32), nonce = bytes(`aead-nonce-${i}`, 12);
  const aad = bytes(`aead-aad-${i}`, aadLen), pt = bytes(`aead-pt-${i}`, ptLen);
  aead.push({ key: hex(key), nonce: hex(nonce), aad: hex(aad), plaintext: hex(pt),
              sealed: hex(E.chacha20poly1305(key, nonce, aad).encrypt(pt)) });
}
write('chacha20poly1305.json', aead);

// --- Inputs the independent implementation refuses ------------------------------------------
// Each entry is refused by noble (an exception or a false verification); ours must refuse it too.
const refused = (f) => { try { return f() === false; } catch { return true; } };
const must = (entry, f) => { if (!refused(f)) throw new Error('noble accepts ' + entry.why); return entry; };

// X25519: the points of small order (and their non-canonical encodings) give an all-zero secret.
const p25519 = 2n ** 255n - 19n;
const le32 = (n) => { const b = new Uint8Array(32); for (let i = 0; i < 32; i++) b[i] = Number((n >> BigInt(8 * i)) & 0xffn); return b; };
const lowOrder = [0n, 1n, 325606250916557431795983626356110631294008115727848805560023387167927233504n,
                  39382357235489614581723060781553021112529911719440698176882885853963445705823n,
                  p25519 - 1n, p25519, p25519 + 1n];
const xSecret = bytes('x25519-refused-secret', 32);
const xRefused = lowOrder.map((u, i) => must({ why: `x25519 low-order point ${i}`, secret: hex(xSecret), peer_public: hex(le32(u)) },
                                           () => E.x25519.getSharedSecret(xSecret, le32(u))));

// Ed25519 (strict RFC 8032 verification): changed signatures, messages and keys, S not reduced.
const edSeed = bytes('ed25519-refused-seed', 32), edMsg = bytes('ed25519-refused-msg', 40);
const edPub = E.ed25519.getPublicKey(edSeed), edSig = E.ed25519.sign(edMsg, edSeed);
const flip = (b, i) => { const c = b.slice(); c[i] ^= 1; return c; };
const order = 2n ** 252n + 27742317777372353535851937790883648493n;
const sPlusL = (() => {
  let s = 0n;
  for (let i = 63; i >= 32; i--) s = (s << 8n) | BigInt(edSig[i]);
  const c = edSig.slice();
  c.set(le32(s + order), 32);
  return c;
})();
// A y with no x on the curve (the first such value counting up from 2).
const notOnCurve = (() => {
  for (let y = 2n; ; y++) {
    const enc = le32(y);
    try { E.ed25519.Point.fromHex(enc); } catch { return enc; }
  }
})();
const edCases = [
  { why: 'a bit of R changed', public: edPub, message: edMsg, signature: flip(edSig, 3) },
  { why: 'a bit of S changed', public: edPub, message: edMsg, signature: flip(edSig, 40) },
  { why: 'S + L in place of S', public: edPub, message: edMsg, signature: sPlusL },
  { why: 'another message', public: edPub, message: flip(edMsg, 0), signature: edSig },
  { why: 'another key', public: E.ed25519.getPublicKey(bytes('ed25519-other', 32)), message: edMsg, signature: edSig },
  { why: 'a key that is not a curve point', public: notOnCurve, message: edMsg, signature: edSig },
];
const edRefused = edCases.map((c) => must(
  { why: c.why, public: hex(c.public), message: hex(c.message), signature: hex(c.signature) },
  () => E.ed25519.verify(c.signature, c.message, c.public, { zip215: false })));

// ChaCha20-Poly1305: any change to the sealed text, the additional data or the nonce.
const aKey = bytes('aead-refused-key', 32), aNonce = bytes('aead-refused-nonce', 12), aAad = bytes('aead-refused-aad', 8);
const aSealed = E.chacha20poly1305(aKey, aNonce, aAad).encrypt(bytes('aead-refused-pt', 50));
const aeadCases = [
  { why: 'a ciphertext bit changed', nonce: aNonce, aad: aAad, sealed: flip(aSealed, 7) },
  { why: 'a tag bit changed', nonce: aNonce, aad: aAad, sealed: flip(aSealed, aSealed.length - 1) },
  { why: 'other additional data', nonce: aNonce, aad: flip(aAad, 2), sealed: aSealed },
  { why: 'no additional data', nonce: aNonce, aad: new Uint8Array(0), sealed: aSealed },
  { why: 'another nonce', nonce: flip(aNonce, 11), aad: aAad, sealed: aSealed },
  { why: 'the tag cut short', nonce: aNonce, aad: aAad, sealed: aSealed.subarray(0, aSealed.length - 1) },
  { why: 'shorter than a tag', nonce: aNonce, aad: aAad, sealed: aSealed.subarray(0, 15) },
];
const aeadRefused = aeadCases.map((c) => must(
  { why: c.why, key: hex(aKey), nonce: hex(c.nonce), aad: hex(c.aad), sealed: hex(c.sealed) },
  () => E.chacha20poly1305(aKey, c.nonce, c.aad).decrypt(c.sealed)));

// HKDF-SHA-256: more than 255 blocks of output.
const hkdfRefused = [must({ why: 'output longer than 255 * 32 bytes', ikm: hex(bytes('hkdf-refused', 32)), info: '', length: 255 * 32 + 1 },
                          () => E.hkdf(E.sha256, bytes('hkdf-refused', 32), undefined, new Uint8Array(0), 255 * 32 + 1))];

write('refused.json', { x25519: xRefused, ed25519: edRefused, chacha20poly1305: aeadRefused, hkdf: hkdfRefused });

// --- Whole requests and replies ----------------------------------------------------------------
const engine = E.engineFromSeeds('engine-7f3a', bytes('engine-mlkem', 64), bytes('engine-x25519', 32),
                                 bytes('engine-ed25519', 32));
const signingSeed = bytes('envelope-signing-seed', 32);
// The client's response share, from fixed secrets (d || z and the X25519 secret).
const clientMlkemSeed = bytes('client-mlkem', 64), clientX25519 = bytes('client-x25519', 32);
const clientShare = E.concat(E.ml_kem768.keygen(clientMlkemSeed).publicKey, E.x25519.getPublicKey(clientX25519));

const base = (extra = {}) => ({
  vrim_version: '1.0', alg: 'EdDSA', enc: 'none', kid: 'ekpk-rksadpaph', recipient: 'velmora-gateway',
  ts: '2025-03-04T05:06:07.089Z', nonce: '9b2f0c1e-4d5a-4e6f-8a7b-0c1d2e3f4a5b', payload_hash: '',
  meta: { conversation_id: 'c-1', model: 'm@velmora' }, ...extra,
});
const payloads = [
  { model: 'm@velmora', stream: true, messages: [{ role: 'user', content: 'Grüße \u000b "q" \\ /\u2028\u0085' }],
    max_tokens: 512, zeta: null, alpha: [true, false, -3] },
  { b: 1, a: [true, null, 'x'], B: {}, aa: [] },
];
const requests = [];
for (const [i, payload] of payloads.entries()) {
  const rnd = { x25519Secret: bytes(`req-x25519-${i}`, 32), mlkemM: bytes(`req-m-${i}`, 32), iv: bytes(`req-iv-${i}`, 12),
                clientShare: i === 0 ? clientShare : undefined };
  const baseEnv = base(i === 1 ? { engine_id: engine.identity.engine_id } : {});
  const enc = E.encryptRequest(baseEnv, engine.identity, payload, rnd);
  const signed = E.signEnvelope(enc, signingSeed);
  if (!E.verifyEnvelope(signed, E.ed25519.getPublicKey(signingSeed))) throw new Error('sig');
  if (JSON.stringify(E.openRequest(signed, engine.secrets).payload) !== JSON.stringify(payload)) throw new Error('open');
  requests.push({
    base_envelope: { ...baseEnv, payload }, payload,
    x25519_secret: hex(rnd.x25519Secret), mlkem_m: hex(rnd.mlkemM), iv: hex(rnd.iv),
    want_response_session: i === 0,
    payload_canonical: E.canonical(payload), plaintext: JSON.stringify(payload),
    signing_bytes: new TextDecoder().decode(E.signingBytes(enc)),
    envelope: signed,
  });
}

// Replies to the first request, and to a copy of it without engine_id (fixed id "engine-dev").
const replies = [];
for (const [i, env] of [requests[0].envelope, (({ engine_id, ...rest }) => rest)(requests[0].envelope)].entries()) {
  const { serverShare, key } = E.serverShare(env, { mlkemM: bytes(`resp-m-${i}`, 32), x25519Secret: bytes(`resp-x-${i}`, 32) });
  const chunks = [];
  for (const [seq, text] of [[0, 'Hello'], [1, ', wörld'], [7, ''], [4294967295, 'last']]) {
    chunks.push({ seq, plaintext: hex(E.utf8(text)), ciphertext: E.b64u(E.encryptChunk(key, env, seq, E.utf8(text))) });
  }
  replies.push({ request_envelope: env, server_share: E.b64u(serverShare), response_key: hex(key), chunks });
}

writeTo(e2eData, 'requests.json', {
  engine: { identity: engine.identity, mlkem_d_z: hex(bytes('engine-mlkem', 64)), x25519_secret: hex(bytes('engine-x25519', 32)) },
  signing_seed: hex(signingSeed),
  signing_public: hex(E.ed25519.getPublicKey(signingSeed)),
  client: { mlkem_d_z: hex(clientMlkemSeed), x25519_secret: hex(clientX25519), share: E.b64u(clientShare) },
  requests, replies,
});
console.log('vectors written to', here.pathname, 'and', e2eData.pathname);
