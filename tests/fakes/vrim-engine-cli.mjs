// A hosted engine on the command line, for tests that drive the real client:
//   node vrim-engine-cli.mjs keygen <keys.json>
//     writes a fresh engine identity and its secret keys
//   node vrim-engine-cli.mjs respond <keys.json> <envelope.json> <signing-public-hex> <out.json> [texts...]
//     checks the envelope's signature and payload hash, decrypts the payload, and encrypts the
//     given reply texts (sequence numbers 0, 1, ...) for the request's response share
import { readFileSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import * as E from './vrim-engine.mjs';

const [cmd, ...args] = process.argv.slice(2);
const readJson = (p) => JSON.parse(readFileSync(p, 'utf8'));

if (cmd === 'keygen') {
  const mlkemSeed = randomBytes(64), x25519Secret = randomBytes(32), edSeed = randomBytes(32);
  const { identity } = E.engineFromSeeds('engine-' + randomBytes(4).toString('hex'), mlkemSeed, x25519Secret, edSeed);
  writeFileSync(args[0], JSON.stringify({ identity, mlkem_seed: E.hex(mlkemSeed), x25519_secret: E.hex(x25519Secret) }));
} else if (cmd === 'respond') {
  const [keysPath, envPath, signingPublic, outPath, ...texts] = args;
  const keys = readJson(keysPath);
  const env = readJson(envPath);
  const secrets = { mlkemSecret: E.ml_kem768.keygen(E.fromHex(keys.mlkem_seed)).secretKey,
                    x25519Secret: E.fromHex(keys.x25519_secret) };
  const out = { sig_ok: env.sig ? E.verifyEnvelope(env, E.fromHex(signingPublic)) : null };
  const opened = E.openRequest(env, secrets);
  out.plaintext = opened.text;
  out.hash_ok = E.payloadHash(opened.payload) === env.payload_hash;
  if (env.e2e.client_share) {
    const { serverShare, key } = E.serverShare(env, { mlkemM: randomBytes(32), x25519Secret: randomBytes(32) });
    out.server_share = E.b64u(serverShare);
    out.chunks = texts.map((text, seq) => ({ seq, text, ciphertext: E.b64u(E.encryptChunk(key, env, seq, E.utf8(text))) }));
  }
  writeFileSync(outPath, JSON.stringify(out));
} else {
  console.error('usage: vrim-engine-cli.mjs keygen|respond ...');
  process.exit(2);
}
