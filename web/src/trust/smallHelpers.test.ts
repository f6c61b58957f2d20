// The trust code's small helpers: the gateway's API base, the validity window of verified trust
// at each of its edges, and the start-up probe of the page's cryptography with each algorithm
// missing or answering wrongly on its own.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { gatewayApiBase } from "./gatewayUrls";
import { configureTrustPorts, resetTrustPorts } from "./ports";
import { TRUST_WINDOW_SKEW_MS, isVerifiedTrustStillValid } from "./trustWindow";
import { probeWebCrypto, resetWebCryptoProbeForTests } from "./webCryptoProbe";

afterEach(() => resetTrustPorts());

describe("the gateway's API base", () => {
  test.each([
    ["https://gw.test", "https://gw.test/v1"],
    ["https://gw.test/", "https://gw.test/v1"],
    ["https://gw.test///", "https://gw.test/v1"],
    ["https://gw.test/v1", "https://gw.test/v1"],
    ["https://gw.test/v1/", "https://gw.test/v1"],
    [" https://gw.test/api ", "https://gw.test/api/v1"],
    ["https://gw.test/v10", "https://gw.test/v10/v1"],
  ])("%j gives %j", (base, api) => {
    expect(gatewayApiBase(base)).toBe(api);
  });
  test.each([[undefined], [""], ["   "]])("%j gives the configured gateway's", (base) => {
    configureTrustPorts({ deployment: { gatewayBase: () => "https://configured.test/" } });
    expect(gatewayApiBase(base)).toBe("https://configured.test/v1");
  });
});

describe("the validity window of verified trust", () => {
  const NB = Date.parse("2026-12-18T10:00:00Z");
  const NA = Date.parse("2026-12-19T10:00:00Z");
  const rec = { notBefore: new Date(NB).toISOString(), notAfter: new Date(NA).toISOString() };
  test("the allowed clock skew is five minutes", () => {
    expect(TRUST_WINDOW_SKEW_MS).toBe(5 * 60 * 1000);
  });
  test.each([
    ["five minutes before not-before", NB - 300_000, true],
    ["five minutes and 1 ms before not-before", NB - 300_001, false],
    ["inside the window", NB + 1, true],
    ["five minutes after not-after", NA + 300_000, true],
    ["five minutes and 1 ms after not-after", NA + 300_001, false],
  ])("%s: %s", (_n, now, valid) => {
    expect(isVerifiedTrustStillValid(rec, now)).toBe(valid);
  });
  test.each([
    ["no record", null],
    ["no not-before", { notAfter: rec.notAfter }],
    ["no not-after", { notBefore: rec.notBefore }],
    ["a not-before that does not parse", { ...rec, notBefore: "soon" }],
    ["a not-after that does not parse", { ...rec, notAfter: "later" }],
  ])("%s is never valid", (_n, r) => {
    expect(isVerifiedTrustStillValid(r, NB + 1)).toBe(false);
  });
  test("without a time the ports' clock is read", () => {
    configureTrustPorts({ now: () => NB + 1 });
    expect(isVerifiedTrustStillValid(rec)).toBe(true);
    configureTrustPorts({ now: () => NA + 300_001 });
    expect(isVerifiedTrustStillValid(rec)).toBe(false);
  });
});

describe("the start-up probe of the page's cryptography", () => {
  const real = globalThis.crypto.subtle;
  let logged: [string, string, string | undefined][];
  beforeEach(() => {
    resetWebCryptoProbeForTests();
    logged = [];
    configureTrustPorts({ logDiagnostic: (level, message, detail) => void logged.push([level, message, detail]) });
  });
  afterEach(() => resetWebCryptoProbeForTests());

  // The real cryptography with one operation replaced.
  const subtleWith = (over: Partial<SubtleCrypto>): SubtleCrypto =>
    ({
      importKey: real.importKey.bind(real),
      verify: real.verify.bind(real),
      digest: real.digest.bind(real),
      ...over,
    }) as SubtleCrypto;
  const digestOf = (alg: string, answer: (real: ArrayBuffer) => ArrayBuffer | Promise<never>) =>
    subtleWith({
      digest: (async (a: AlgorithmIdentifier, data: BufferSource) => {
        const d = await real.digest(a, data);
        return a === alg ? answer(d) : d;
      }) as SubtleCrypto["digest"],
    });

  test("the page's own cryptography passes and nothing is logged", async () => {
    expect(await probeWebCrypto()).toEqual({ ok: true, missing: [] });
    expect(logged).toEqual([]);
  });

  test.each([
    ["no cryptography at all", () => null, ["Ed25519", "SHA-512", "SHA-256"]],
    ["Ed25519 keys refused", () => subtleWith({ importKey: (async () => Promise.reject(new Error("NotSupportedError"))) as never }), ["Ed25519"]],
    ["Ed25519 answering that the test vector does not verify", () => subtleWith({ verify: (async () => false) as never }), ["Ed25519"]],
    ["Ed25519 verification failing", () => subtleWith({ verify: (async () => Promise.reject(new Error("OperationError"))) as never }), ["Ed25519"]],
    ["SHA-512 missing", () => digestOf("SHA-512", () => Promise.reject(new Error("NotSupportedError"))), ["SHA-512"]],
    ["SHA-512 of the wrong length", () => digestOf("SHA-512", (d) => d.slice(0, 32)), ["SHA-512"]],
    ["SHA-256 missing", () => digestOf("SHA-256", () => Promise.reject(new Error("NotSupportedError"))), ["SHA-256"]],
    ["SHA-256 of the wrong length", () => digestOf("SHA-256", (d) => d.slice(0, 31)), ["SHA-256"]],
    [
      "Ed25519 and SHA-512 missing together",
      () => subtleWith({ verify: (async () => false) as never, digest: (async (a: AlgorithmIdentifier, data: BufferSource) => (a === "SHA-512" ? Promise.reject(new Error("x")) : real.digest(a, data))) as never }),
      ["Ed25519", "SHA-512"],
    ],
  ] as [string, () => SubtleCrypto | null, string[]][])("%s is reported by name and logged", async (_n, subtle, missing) => {
    configureTrustPorts({ subtle });
    expect(await probeWebCrypto()).toEqual({ ok: false, missing });
    expect(logged).toEqual(subtle() === null ? [] : [["error", "web crypto probe failed", `missing=${missing.join(",")}`]]);
  });

  test("the probe checks Ed25519 with the RFC 8032 test vector over the empty message", async () => {
    const seen: { key: number[]; sig: number; data: number }[] = [];
    configureTrustPorts({
      subtle: () =>
        subtleWith({
          importKey: (async (...a: Parameters<SubtleCrypto["importKey"]>) => {
            seen.push({ key: [...new Uint8Array(a[1] as ArrayBuffer)].slice(0, 2), sig: 0, data: 0 });
            return real.importKey(...a);
          }) as never,
          verify: (async (alg: AlgorithmIdentifier, key: CryptoKey, sig: Uint8Array, data: Uint8Array) => {
            seen[0]!.sig = sig.byteLength;
            seen[0]!.data = data.byteLength;
            return real.verify(alg, key, sig as BufferSource, data as BufferSource);
          }) as never,
        }),
    });
    expect((await probeWebCrypto()).ok).toBe(true);
    expect(seen).toEqual([{ key: [0xd7, 0x5a], sig: 64, data: 0 }]);
  });

  test("the probe runs once per page", async () => {
    let calls = 0;
    configureTrustPorts({
      subtle: () => {
        calls++;
        return null;
      },
    });
    const first = probeWebCrypto();
    expect(probeWebCrypto()).toBe(first);
    await first;
    expect(calls).toBe(1);
    resetWebCryptoProbeForTests();
    await probeWebCrypto();
    expect(calls).toBe(2);
  });
});
