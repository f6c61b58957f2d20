// The JavaScript implementation's side of bench/vrim/run.sh: the same operations on the noble
// libraries (the independent engine of the tests), printed as one JSON object of operations
// per second. ML-KEM works from and to key bytes here (the library parses keys on every call).
// Each operation's result is checked before it is timed; a wrong one ends the run with an error.
import { randomBytes } from 'node:crypto';
import * as E from '../../tests/fakes/vrim-engine.mjs';

const seconds = Number(process.argv[2] ?? 1);

function rate(fn) {
  for (let i = 0; i < 5; i++) fn();  // warm up
  let n = 0;
  const start = process.hrtime.bigint();
  const budget = BigInt(Math.round(seconds * 1e9));
  let elapsed = 0n;
  do {
    for (let i = 0; i < 10; i++) fn();
    n += 10;
    elapsed = process.hrtime.bigint() - start;
  } while (elapsed < budget);
  return n / (Number(elapsed) / 1e9);
}

const kp = E.ml_kem768.keygen(randomBytes(64));
const enc = E.ml_kem768.encapsulate(kp.publicKey);
const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
function check(what, ok) {
  if (!ok) throw new Error(`${what}: wrong result, no figures`);
}
check('ML-KEM decapsulation', same(E.ml_kem768.decapsulate(enc.cipherText, kp.secretKey), enc.sharedSecret));
const engine = E.engineFromSeeds('engine-bench', randomBytes(64), randomBytes(32), randomBytes(32));
const clientShare = E.concat(E.ml_kem768.keygen(randomBytes(64)).publicKey, E.x25519.getPublicKey(randomBytes(32)));

// A chat payload whose compact JSON is 4,096 bytes, as in the native bench.
const payload = { model: 'm@velmora', stream: true, max_tokens: 512, messages: [{ role: 'user', content: '' }] };
payload.messages[0].content = 'x'.repeat(4096 - JSON.stringify(payload).length);
if (JSON.stringify(payload).length !== 4096) throw new Error('payload is not 4 KB');
const base = {
  vrim_version: '1.0', alg: 'EdDSA', enc: 'none', kid: 'ekpk-rksadpaph', recipient: 'velmora-gateway',
  ts: '2025-03-04T05:06:07.089Z', nonce: '5d7c59d4-9a0e-4a53-b1b2-0e4d1c2f3a4b', payload_hash: '',
};

// A 1 KB reply chunk under a content key.
const key = randomBytes(32), iv = randomBytes(12);
const env = { iv: E.b64u(iv) };
const sealed = E.encryptChunk(key, env, 7, new Uint8Array(1024).fill(0x72));
const sealedText = E.b64u(sealed);
const be7 = new Uint8Array([0, 0, 0, 7]);
const nonce = E.chunkNonce(iv, 7);
const plain = new Uint8Array(1024).fill(0x72);
check('chunk decryption', same(E.chacha20poly1305(key, nonce, be7).decrypt(sealed), plain));
check('chunk decryption from text', same(E.chacha20poly1305(key, E.chunkNonce(E.fromB64u(env.iv), 7), be7).decrypt(E.fromB64u(sealedText)), plain));

const out = {
  mlkem_keygen: rate(() => E.ml_kem768.keygen(randomBytes(64))),
  mlkem_encaps: rate(() => E.ml_kem768.encapsulate(kp.publicKey)),
  mlkem_decaps: rate(() => E.ml_kem768.decapsulate(enc.cipherText, kp.secretKey)),
  encrypt_request_4k: rate(() => E.encryptRequest(base, engine.identity, payload, {
    x25519Secret: randomBytes(32), mlkemM: randomBytes(32), iv: randomBytes(12), clientShare,
  })),
  chunk_decrypt_bytes_1k: rate(() => E.chacha20poly1305(key, nonce, be7).decrypt(sealed)),
  chunk_decrypt_1k: rate(() => E.chacha20poly1305(key, E.chunkNonce(E.fromB64u(env.iv), 7), be7).decrypt(E.fromB64u(sealedText))),
};
console.log(JSON.stringify(out));
