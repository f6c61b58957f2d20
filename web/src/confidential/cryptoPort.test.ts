// The crypto port over a stand-in for the native commands: the key id, the base envelope, what
// an encryption asks of the trust checks and the native side, the per-session streaming decoders,
// and the one port every caller shares.
import { afterEach, describe, expect, test, vi } from "vitest";
import { configureTransportPorts } from "../transport/runtimePorts";
import { configureTrustPorts, resetTrustPorts } from "../trust/ports";
import type { NativeInvoke } from "../transport/runtimePorts";

const fake = vi.hoisted(() => ({
  envelopeKeyId: "ekpk-rksadpaph",
  fresh: [] as unknown[],
  stored: [] as unknown[],
  /** The trust check answers with the stored record itself (used as it is). */
  useStored: false,
}));
vi.mock("../config/buildConfig", async (orig) => {
  const real = await orig<typeof import("../config/buildConfig")>();
  return {
    ...real,
    BuildConfig: new Proxy({ ...real.BuildConfig }, { get: (t, k) => (k === "envelopeKeyId" ? fake.envelopeKeyId : Reflect.get(t, k)) }),
  };
});
vi.mock("../trust/loadVerification", () => ({
  loadVerification: async () => ({
    requireFreshEngineTrustForEncrypt: async (...args: unknown[]) => {
      fake.fresh.push(args);
      if (fake.useStored) return { summary: args[2] };
      return { summary: { engineId: "engine-a", trustBundle: { engine_id: "engine-a" } } };
    },
    verifiedEnginePayloadFromBundle: () => ({ engineId: "engine-a", epochId: "epoch-9", identity: { engine_id: "engine-a", kex: "k" } }),
  }),
}));
vi.mock("../trust/store", async (orig) => ({
  ...(await orig<typeof import("../trust/store")>()),
  readStoredEngineTrust: () => ({ engineId: "engine-a", stored: true, trustBundle: { engine_id: "engine-a" } }),
  storeVerifiedEngineTrust: (record: unknown) => void fake.stored.push(record),
}));

const {
  DEFAULT_ENVELOPE_KID,
  buildBaseEnvelope,
  createNativeCryptoPort,
  envelopeKeyId,
  isConfidentialCryptoAvailable,
  loadConfidentialCryptoPort,
  resetConfidentialCryptoPortForTests,
} = await import("./cryptoPort");

afterEach(() => {
  fake.envelopeKeyId = "ekpk-rksadpaph";
  fake.fresh.length = 0;
  fake.stored.length = 0;
  fake.useStored = false;
  resetTrustPorts();
  configureTransportPorts({ invoke: null });
  resetConfidentialCryptoPortForTests();
  vi.unstubAllGlobals();
});

/** Native commands that answer each call from `answer`, recording every call. */
function native(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: [string, Record<string, unknown>][] = [];
  const invoke: NativeInvoke = async (cmd, args = {}) => {
    calls.push([cmd, args]);
    return answer(cmd, args);
  };
  return { invoke, calls };
}
const b64url = (bytes: number[]) => btoa(String.fromCharCode(...bytes)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

describe("the key id", () => {
  test.each([
    ["the built-in one", "ekpk-rksadpaph", "ekpk-rksadpaph"],
    ["another one, trimmed", "  ekpk-other ", "ekpk-other"],
    ["a blank one falls back", "   ", "ekpk-rksadpaph"],
  ])("%s", (_name, configured, want) => {
    fake.envelopeKeyId = configured;
    expect(envelopeKeyId({ user: "ignored" })).toBe(want);
  });
  test("the fallback is the interface's one key id", () => {
    expect(DEFAULT_ENVELOPE_KID).toBe("ekpk-rksadpaph");
  });
});

describe("the base envelope", () => {
  test("its members in order, without meta when none is given", () => {
    configureTrustPorts({ now: () => Date.UTC(2026, 11, 19, 8, 30, 5, 7) });
    const env = buildBaseEnvelope({ kid: "k-1", engineId: "engine-a" });
    expect(Object.keys(env)).toEqual(["vrim_version", "alg", "enc", "kid", "recipient", "ts", "nonce", "payload_hash", "engine_id"]);
    expect(env).toMatchObject({ vrim_version: "1.0", alg: "EdDSA", enc: "none", kid: "k-1", recipient: "velmora-gateway", ts: "2026-12-19T08:30:05.007Z", payload_hash: "", engine_id: "engine-a" });
    expect(env.nonce).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(buildBaseEnvelope({ kid: "k-1", engineId: "engine-a" }).nonce).not.toBe(env.nonce);
  });
  test("a given recipient and meta are carried", () => {
    const env = buildBaseEnvelope({ kid: "k", engineId: "e", recipient: "other", meta: { model: "m" } });
    expect([env.recipient, env.meta]).toEqual(["other", { model: "m" }]);
  });
  test.each([
    ["no crypto at all", undefined],
    ["crypto without randomUUID", { getRandomValues: () => new Uint8Array() }],
    ["a randomUUID that is no function", { randomUUID: "x" }],
  ])("%s: no envelope", (_name, value) => {
    vi.stubGlobal("crypto", value);
    expect(() => buildBaseEnvelope({ kid: "k", engineId: "e" })).toThrow("crypto.randomUUID is not available");
  });
});

describe("an encryption", () => {
  const options = { gatewayBaseUrl: "http://127.0.0.1:9", engineId: "engine-a", tlsClientCertSha256: "ab", kid: "k-1", payload: { p: 1 } };
  const encrypting = (session: unknown) =>
    native((cmd) => (cmd === "vrim_client_encrypt_request" ? { envelope: { nonce: "e" }, request_envelope: { nonce: "r" }, ...(session === "absent" ? {} : { client_session: session }) } : null));

  test.each([
    [true, true],
    [undefined, false],
    [false, false],
  ])("a forced refresh %s asks the trust check for one: %s", async (force, want) => {
    const { invoke } = encrypting(4);
    await createNativeCryptoPort(invoke).encryptRequest({ ...options, ...(force === undefined ? {} : { forceTrustRefresh: force }) });
    expect(fake.fresh).toEqual([["http://127.0.0.1:9", "engine-a", { engineId: "engine-a", stored: true, trustBundle: { engine_id: "engine-a" } }, { tlsClientCertSha256: "ab", forceRefresh: want }]]);
  });

  test("the trust is stored again, and the native side is asked to sign and keep a session", async () => {
    const { invoke, calls } = encrypting(0);
    const r = await createNativeCryptoPort(invoke).encryptRequest({ ...options, meta: { m: 1 } });
    expect(r).toEqual({ envelope: { nonce: "e" }, clientSession: 0, requestEnvelope: { nonce: "r" } });
    expect(fake.stored).toEqual([{ engineId: "engine-a", trustBundle: { engine_id: "engine-a" } }]);
    const req = calls[0]![1].req as Record<string, unknown>;
    expect(req).toMatchObject({ engine: { engine_id: "engine-a", kex: "k" }, payload: { p: 1 }, ephemeral_epoch: "epoch-9", want_response_session: true, sign: true });
    expect(req.base_envelope).toMatchObject({ kid: "k-1", engine_id: "engine-a", meta: { m: 1 } });
  });

  test.each([
    ["the stored record used as it is is not written again", true, 0],
    ["a record the check refreshed or verified again is stored", false, 1],
  ])("%s", async (_name, useStored, writes) => {
    fake.useStored = useStored;
    const { invoke, calls } = encrypting(1);
    await createNativeCryptoPort(invoke).encryptRequest(options);
    expect(fake.stored).toHaveLength(writes);
    expect((calls[0]![1].req as Record<string, unknown>).engine).toMatchObject({ engine_id: "engine-a" });
  });

  test.each(["absent", null])("a result whose session is %s is refused", async (session) => {
    const { invoke } = encrypting(session);
    await expect(createNativeCryptoPort(invoke).encryptRequest(options)).rejects.toThrow("expected a client response session but none was returned");
  });
});

describe("decrypted chunks", () => {
  const replying = (chunks: number[][]) => {
    let i = 0;
    return native((cmd) => (cmd === "vrim_client_decrypt_response_chunk" ? b64url(chunks[i++]!) : null));
  };
  const chunk = (session: number, seq = 0) => ({ clientSession: session, requestEnvelope: { nonce: "r" }, serverShare: "s", seq, ciphertext: "c" });

  test("the command gets every input, and base64url with - and _ is read", async () => {
    const { invoke, calls } = replying([[0xfb, 0xff, 0x41]]);
    const text = await createNativeCryptoPort(invoke).decryptChunk({ ...chunk(2, 5), ciphertext: "ct" });
    expect(b64url([0xfb, 0xff, 0x41])).toMatch(/[-_]/);
    expect(text).toBe("\uFFFD\uFFFDA");
    expect(calls).toEqual([["vrim_client_decrypt_response_chunk", { req: { client_session: 2, request_envelope: { nonce: "r" }, server_share: "s", seq: 5, ciphertext: "ct" } }]]);
  });

  test.each([
    ["a character split across chunks comes out whole with the second", [[0x61, 0xc3], [0xa9, 0x62]], ["a", "éb"]],
    ["an invalid byte is U+FFFD and the rest reads on", [[0x61, 0xff], [0x62]], ["a\uFFFD", "b"]],
    ["a byte-order mark at the start is dropped", [[0xef, 0xbb, 0xbf, 0x61], [0xef, 0xbb, 0xbf]], ["a", "\uFEFF"]],
  ])("%s", async (_name, chunks, texts) => {
    const { invoke } = replying(chunks);
    const port = createNativeCryptoPort(invoke);
    const out: string[] = [];
    for (const [seq] of chunks.entries()) out.push(await port.decryptChunk(chunk(1, seq)));
    expect(out).toEqual(texts);
  });

  test("each session has its own decoder; freeing one drops its unfinished character", async () => {
    const { invoke, calls } = replying([[0xc3], [0x41], [0xa9], [0xc3], [0x42]]);
    const port = createNativeCryptoPort(invoke);
    expect(await port.decryptChunk(chunk(1))).toBe("");
    expect(await port.decryptChunk(chunk(2))).toBe("A");
    expect(await port.decryptChunk(chunk(1))).toBe("é");
    expect(await port.decryptChunk(chunk(1))).toBe("");
    await port.freeSession(1);
    await port.freeSession(7);
    expect(await port.decryptChunk(chunk(1))).toBe("B");
    expect(calls.filter(([cmd]) => cmd === "vrim_client_free_session").map(([, a]) => a)).toEqual([{ clientSession: 1 }, { clientSession: 7 }]);
  });
});

describe("the shared port", () => {
  test("outside the desktop program there is none, and a later call tries again", async () => {
    expect(isConfidentialCryptoAvailable()).toBe(false);
    await expect(loadConfidentialCryptoPort()).rejects.toThrow("The confidential crypto module is not available outside the desktop program.");
    const { invoke } = native(() => null);
    configureTransportPorts({ invoke });
    expect(isConfidentialCryptoAvailable()).toBe(true);
    const [a, b] = await Promise.all([loadConfidentialCryptoPort(), loadConfidentialCryptoPort()]);
    expect(a).toBe(b);
    expect(a.kind).toBe("desktop-native");
    expect(await loadConfidentialCryptoPort()).toBe(a);
  });
});
