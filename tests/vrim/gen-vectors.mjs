// Writes the known-answer vectors of the Vrim protocol into tests/data/vrim/, computed with
// the noble libraries only. Run from anywhere: node tests/vrim/gen-vectors.mjs
import { writeFileSync } from 'node:fs';
import * as E from '../fakes/vrim-engine.mjs';

const out = new URL('../data/vrim/', import.meta.url);
const write = (name, value) => writeFileSync(new URL(name, out), JSON.stringify(value, null, 1) + '\n');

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

write('requests.json', {
  engine: { identity: engine.identity, mlkem_d_z: hex(bytes('engine-mlkem', 64)), x25519_secret: hex(bytes('engine-x25519', 32)) },
  signing_seed: hex(signingSeed),
  signing_public: hex(E.ed25519.getPublicKey(signingSeed)),
  client: { mlkem_d_z: hex(clientMlkemSeed), x25519_secret: hex(clientX25519), share: E.b64u(clientShare) },
  requests, replies,
});
console.log('vectors written to', out.pathname);
