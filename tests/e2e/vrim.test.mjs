// The four Vrim crypto commands through the real program, against an engine written with an
// independent implementation (the noble libraries): the program encrypts a request for an
// engine identity made here, the engine opens it outside the program, and reply chunks that the
// engine encrypts are decrypted by the program. Run once without a signing seed and once as an
// installed program with its seed in the resource folder.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { Driver, freshHome, homeEnv } from "./lib/webdriver.mjs";
import * as E from "../fakes/vrim-engine.mjs";

const binary = process.env.VELMORA_BIN;
const homes = [];

after(() => {
  for (const h of homes) fs.rmSync(h, { recursive: true, force: true });
});

async function startProgram(bin) {
  const home = freshHome("vrim");
  homes.push(home);
  const driver = await Driver.start({ binary: bin, env: homeEnv(home) });
  await driver.waitForInterface();
  return driver;
}

function newEngine() {
  return E.engineFromSeeds("engine-" + randomBytes(4).toString("hex"), randomBytes(64), randomBytes(32), randomBytes(32));
}

const baseEnvelope = (extra = {}) => ({
  vrim_version: "1.0",
  alg: "EdDSA",
  enc: "none",
  kid: "ekpk-rksadpaph",
  recipient: "velmora-gateway",
  ts: new Date().toISOString(),
  nonce: crypto.randomUUID(),
  payload_hash: "",
  meta: { conversation_id: "chat-e2e", model: "m@velmora" },
  ...extra,
});

const payload = {
  model: "m@velmora",
  stream: true,
  max_tokens: 512,
  temperature: 0.25,
  messages: [{ role: "user", content: 'Grüße, "Welt" \\ \t\n\u000b /\u2028 😀' }],
};

const textOf = (b64u) => new TextDecoder("utf-8", { fatal: true }).decode(E.fromB64u(b64u));

async function call(driver, cmd, args) {
  const r = await driver.invoke(cmd, args);
  assert.ok("ok" in r, `${cmd} failed: ${r.err}`);
  return r.ok;
}

async function callFails(driver, cmd, args) {
  const r = await driver.invoke(cmd, args);
  assert.ok("err" in r, `${cmd} should have failed`);
  return r.err;
}

test("without a seed: requests open outside the program, replies decrypt inside, sessions count up and end", async (t) => {
  const driver = await startProgram(binary);
  t.after(() => driver.quit());
  const engine = newEngine();

  const first = await call(driver, "vrim_client_encrypt_request", {
    req: {
      engine: engine.identity,
      payload,
      base_envelope: baseEnvelope(),
      ephemeral_epoch: "  epoch-42 \n",
      want_response_session: true,
      sign: false,
    },
  });
  assert.equal(first.client_session, 0);
  const env = first.envelope;
  assert.deepEqual(first.request_envelope, env);
  assert.equal(env.enc, "e2e-hybrid-pq");
  assert.equal(env.engine_id, engine.identity.engine_id);
  assert.equal(env.sig, undefined);
  assert.equal(env.payload, undefined);
  assert.equal(env.iv.length, 16);
  assert.deepEqual(env.meta, { conversation_id: "chat-e2e", model: "m@velmora" });
  assert.equal(env.e2e.ephemeral_epoch, "epoch-42");
  assert.equal(env.e2e.kex, "X25519MLKEM768");
  assert.equal(env.e2e.content_alg, "chacha20poly1305");
  assert.equal(E.fromB64u(env.e2e.client_share).length, 1216);
  assert.equal(env.e2e.engine_mlkem_encap, engine.identity.mlkem_encapsulation_key);

  // The engine opens the request with its own keys: the plaintext is the payload's compact
  // JSON with its members in the order sent, and the hash is the canonical payload's.
  const opened = E.openRequest(env, engine.secrets);
  assert.equal(opened.text, JSON.stringify(payload));
  assert.equal(env.payload_hash, E.payloadHash(payload));
  // The envelope and its e2e object reach the page with their fixed key orders (read in the
  // page: the WebDriver reply does not keep member order).
  const orders = await driver.executeAsync(
    `const [args, done] = arguments;
     window.__VELMORA_INTERNALS__.invoke("vrim_client_encrypt_request", args).then(
       (v) => done({ envelope: Object.keys(v.envelope), e2e: Object.keys(v.envelope.e2e), top: Object.keys(v) }),
       (e) => done({ err: e }));`,
    [{ req: { engine: engine.identity, payload, base_envelope: baseEnvelope(), ephemeral_epoch: "e", want_response_session: false } }],
  );
  assert.deepEqual(orders.top, ["envelope", "request_envelope"]);
  assert.deepEqual(orders.envelope, [
    "vrim_version", "alg", "enc", "kid", "recipient", "engine_id", "ts", "nonce", "payload_hash",
    "ciphertext", "iv", "meta", "e2e",
  ]);
  assert.deepEqual(orders.e2e, [
    "kex", "mlkem_ciphertext", "client_x25519", "content_alg", "engine_mlkem_encap", "engine_x25519", "ephemeral_epoch",
  ]);

  // Reply chunks encrypted by the engine for the request's response share.
  const { serverShare, key } = E.serverShare(env, { mlkemM: randomBytes(32), x25519Secret: randomBytes(32) });
  const share = E.b64u(serverShare);
  const decrypt = (client_session, seq, ciphertext, request_envelope = first.request_envelope) => ({
    req: { client_session, request_envelope, server_share: share, seq, ciphertext },
  });
  const chunks = [
    [0, "Hello"],
    [1, ", wörld 😀"],
    [2, ""],
    [4294967295, "last"],
  ];
  for (const [seq, text] of chunks) {
    const ct = E.b64u(E.encryptChunk(key, env, seq, E.utf8(text)));
    assert.equal(textOf(await call(driver, "vrim_client_decrypt_response_chunk", decrypt(0, seq, ct))), text);
  }

  // A wrong sequence number fails and leaves the session usable.
  const ct5 = E.b64u(E.encryptChunk(key, env, 5, E.utf8("five")));
  assert.equal(
    await callFails(driver, "vrim_client_decrypt_response_chunk", decrypt(0, 6, ct5)),
    "vrim e2e: crypto: aead::Error",
  );
  assert.equal(textOf(await call(driver, "vrim_client_decrypt_response_chunk", decrypt(0, 5, ct5))), "five");
  assert.equal(
    await callFails(driver, "vrim_client_decrypt_response_chunk", {
      req: { client_session: 0, request_envelope: first.request_envelope, server_share: E.b64u(serverShare.subarray(0, 1000)), seq: 0, ciphertext: ct5 },
    }),
    "vrim e2e: transport: invalid share length: expected 1120, got 1000",
  );

  // Signing without a seed fails and uses up no session id.
  assert.equal(
    await callFails(driver, "vrim_client_encrypt_request", {
      req: { engine: engine.identity, payload, base_envelope: baseEnvelope(), want_response_session: true, sign: true },
    }),
    "envelope signing seed not configured",
  );
  assert.equal(await call(driver, "vrim_client_active_session_count", {}), 1);

  const second = await call(driver, "vrim_client_encrypt_request", {
    req: { engine: engine.identity, payload: null, base_envelope: baseEnvelope(), want_response_session: true },
  });
  assert.equal(second.client_session, 1);
  assert.equal(E.openRequest(second.envelope, engine.secrets).text, "null");
  const noSession = await call(driver, "vrim_client_encrypt_request", {
    req: { engine: engine.identity, payload, base_envelope: baseEnvelope() },
  });
  assert.equal(noSession.client_session, undefined);
  assert.equal(noSession.envelope.e2e.client_share, undefined);
  assert.equal(await call(driver, "vrim_client_active_session_count", {}), 2);

  // Freed sessions are gone for good; freeing twice or an id never issued is no error.
  assert.equal(await call(driver, "vrim_client_free_session", { clientSession: 0 }), null);
  assert.equal(await call(driver, "vrim_client_active_session_count", {}), 1);
  const ct0 = E.b64u(E.encryptChunk(key, env, 0, E.utf8("Hello")));
  assert.equal(await callFails(driver, "vrim_client_decrypt_response_chunk", decrypt(0, 0, ct0)), "unknown client session");
  assert.equal(await call(driver, "vrim_client_free_session", { clientSession: 0 }), null);
  assert.equal(await call(driver, "vrim_client_free_session", { clientSession: 999 }), null);
  assert.equal(await call(driver, "vrim_client_active_session_count", {}), 1);

  // A request for another engine than the envelope names is refused.
  assert.equal(
    await callFails(driver, "vrim_client_encrypt_request", {
      req: { engine: engine.identity, payload, base_envelope: baseEnvelope({ engine_id: "engine-other" }) },
    }),
    `engine_id mismatch: envelope=engine-other identity=${engine.identity.engine_id}`,
  );
  const third = await call(driver, "vrim_client_encrypt_request", {
    req: { engine: engine.identity, payload, base_envelope: baseEnvelope(), want_response_session: true },
  });
  assert.equal(third.client_session, 2);
});

test("installed with a signing seed: envelopes carry a signature the engine verifies", async (t) => {
  // An installed layout: <prefix>/bin/velmora and the seed in <prefix>/share/velmora.
  const prefix = freshHome("vrim-prefix");
  homes.push(prefix);
  fs.mkdirSync(path.join(prefix, "bin"));
  fs.mkdirSync(path.join(prefix, "share/velmora"), { recursive: true });
  const bin = path.join(prefix, "bin/velmora");
  fs.copyFileSync(binary, bin);
  fs.chmodSync(bin, 0o755);
  const seed = randomBytes(32);
  fs.writeFileSync(path.join(prefix, "share/velmora/vrim-envelope-signing-seed.hex"), `  ${E.hex(seed).toUpperCase()}\n`);

  const driver = await startProgram(bin);
  t.after(() => driver.quit());
  const engine = newEngine();
  const r = await call(driver, "vrim_client_encrypt_request", {
    req: { engine: engine.identity, payload, base_envelope: baseEnvelope(), want_response_session: true, sign: true },
  });
  assert.equal(r.client_session, 0);
  assert.equal(r.envelope.sig.length, 86);
  assert.ok(E.verifyEnvelope(r.envelope, E.ed25519.getPublicKey(seed)));
  assert.deepEqual(E.openRequest(r.envelope, engine.secrets).payload, payload);
  // Routing metadata is not signed; a changed signed field breaks the signature.
  assert.ok(E.verifyEnvelope({ ...r.envelope, meta: { model: "other" } }, E.ed25519.getPublicKey(seed)));
  assert.ok(!E.verifyEnvelope({ ...r.envelope, kid: "other" }, E.ed25519.getPublicKey(seed)));

  // The same reply path works in this process.
  const { serverShare, key } = E.serverShare(r.envelope, { mlkemM: randomBytes(32), x25519Secret: randomBytes(32) });
  const plain = await call(driver, "vrim_client_decrypt_response_chunk", {
    req: {
      client_session: 0,
      request_envelope: r.request_envelope,
      server_share: E.b64u(serverShare),
      seq: 3,
      ciphertext: E.b64u(E.encryptChunk(key, r.envelope, 3, E.utf8("signed reply"))),
    },
  });
  assert.equal(textOf(plain), "signed reply");
});
