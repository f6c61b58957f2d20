// Gateway platform trust around its evidence checks (those run against the fake world in
// verification.test.ts): the attestation request and its nonce, the codes of the first steps,
// the retry loop's count, waits, deadline and events, the cheap reuse of a stored record, and the
// epoch-unavailable retry.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { ed25519 } from "@noble/curves/ed25519";
import { toHex, utf8 } from "./bytes";
import { EngineTrustError, PlatformTrustError } from "./errors";
import { setManifestStoreEffects } from "./platformManifest";
import { configureTrustPorts, resetTrustPorts } from "./ports";
import {
  PLATFORM_TRUST_STORAGE_KEY,
  ensureGatewayPlatformTrust,
  fetchPlatformAttestation,
  isEpochUnavailableError,
  isManifestUnverifiedMessage,
  verifyGatewayPlatformTrust,
  withEpochUnavailableRetry,
  type VerifiedPlatformTrust,
} from "./platformTrust";
import { effectiveEvidenceAgeMs, setEvidenceAgeFromManifest, sweepStoredTrustByAllowlist, sweepStoredTrustByEvidenceAge } from "./store";

const GW = "https://gw.test";
const NONCE = Uint8Array.from({ length: 16 }, (_, i) => i + 0xa0);
const NONCE_HEX = toHex(NONCE);
const NOW = Date.parse("2026-12-18T12:00:00Z");
const secret = new Uint8Array(32).fill(4);
const KEY = toHex(ed25519.getPublicKey(secret));
const GATEWAY_HASH = "ab".repeat(32);

type Handler = (url: string, init: RequestInit) => Response | Promise<Response>;
let handler: Handler;
let requests: { url: string; init: RequestInit }[];
let clock: number;
let waits: number[];
let lines: [string, string, string | undefined][];
const storage = new Map<string, string>();

beforeEach(() => {
  requests = [];
  clock = NOW;
  waits = [];
  lines = [];
  storage.clear();
  handler = () => new Response("", { status: 503 });
  setManifestStoreEffects(null);
  configureTrustPorts({
    now: () => clock,
    isDesktop: () => true,
    randomBytes: (n) => (n === 16 ? NONCE.slice() : null),
    accessToken: async () => "tok",
    storageGet: (k) => storage.get(k) ?? null,
    storageSet: (k, v) => void storage.set(k, v),
    storageRemove: (k) => void storage.delete(k),
    sleep: async (ms) => {
      waits.push(ms);
      clock += ms;
    },
    logDiagnostic: (level, message, detail) => void lines.push([level, message, detail]),
    fetch: (async (url: string, init: RequestInit) => {
      requests.push({ url, init });
      return handler(url, init);
    }) as typeof fetch,
    deployment: { gatewayBase: () => GW, platformBinariesKeyHex: KEY },
  });
});
afterEach(() => {
  setManifestStoreEffects({ setEvidenceAgeFromManifest, effectiveEvidenceAgeMs, sweepStoredTrustByEvidenceAge, sweepStoredTrustByAllowlist });
  resetTrustPorts();
});

const attestation = (over: Record<string, unknown> = {}) => ({
  challenge_nonce: NONCE_HEX,
  gateway_id: "gw-1",
  issued_at: new Date(NOW).toISOString(),
  build: { version: "1.0.0", binary_sha256: GATEWAY_HASH },
  attestation: { cpu_tee: { kind: "sev-snp" } },
  ...over,
});
const manifestText = JSON.stringify({
  schema: "velmora-platform-binaries/v1",
  keyId: "platform-binaries-v1",
  epoch: 90,
  components: { gateway: { active: [{ version: "0.9.0", binarySha256: "cd".repeat(32) }], retired: [] }, engine: { active: [], retired: [] } },
});
// The gateway: a signed manifest that does not list GATEWAY_HASH, and the attestation answer.
const gateway =
  (answer: () => Response | Promise<Response>, manifest = () => new Response(manifestText), signed = manifestText): Handler =>
  (url) => {
    if (url.endsWith("/platform/binaries/manifest")) return manifest();
    if (url.endsWith("/platform/binaries/manifest.sig")) return new Response(toHex(ed25519.sign(utf8(signed), secret)));
    if (url.endsWith("/platform/attestation")) return answer();
    return new Response("", { status: 404 });
  };
const reason = async (p: Promise<unknown>) => {
  try {
    await p;
    return "ok";
  } catch (e) {
    return e instanceof PlatformTrustError ? `${e.reason}: ${e.message}` : `other: ${(e as Error).message}`;
  }
};

describe("the platform attestation request", () => {
  test("a fresh 16-byte nonce, the token and the client headers are posted to the gateway's address", async () => {
    handler = () => new Response(JSON.stringify(attestation()));
    const { response, nonce } = await fetchPlatformAttestation(`${GW}/`);
    expect([nonce, response.gateway_id]).toEqual([NONCE_HEX, "gw-1"]);
    expect(requests).toHaveLength(1);
    expect(requests[0]!.url).toBe(`${GW}/v1/platform/attestation`);
    expect(requests[0]!.init).toMatchObject({
      method: "POST",
      credentials: "include",
      headers: { Accept: "application/json", "Content-Type": "application/json", Authorization: "Bearer tok" },
    });
    expect(JSON.parse(requests[0]!.init.body as string)).toEqual({ nonce: NONCE_HEX });
  });

  test("signed out, no Authorization header; without a base, the configured gateway", async () => {
    configureTrustPorts({ accessToken: async () => "" });
    handler = () => new Response(JSON.stringify(attestation()));
    await fetchPlatformAttestation();
    expect(requests[0]!.url).toBe(`${GW}/v1/platform/attestation`);
    expect("Authorization" in (requests[0]!.init.headers as Record<string, string>)).toBe(false);
  });

  test.each([
    ["the nonce in capitals", NONCE_HEX.toUpperCase(), "ok"],
    ["another nonce", "00".repeat(16), "attestation_failed: challenge_nonce_mismatch"],
    ["no nonce", undefined, "attestation_failed: challenge_nonce_mismatch"],
  ])("a reply with %s: %s", async (_n, echoed, want) => {
    handler = () => new Response(JSON.stringify(attestation({ challenge_nonce: echoed })));
    expect(await reason(fetchPlatformAttestation(GW))).toBe(want);
  });

  test.each([
    ["null", "attestation_failed: challenge_nonce_mismatch"],
    ['"a text"', "attestation_failed: challenge_nonce_mismatch"],
  ])("a reply whose body is %s is refused as a trust failure", async (body, want) => {
    handler = () => new Response(body);
    expect(await reason(fetchPlatformAttestation(GW))).toBe(want);
  });

  test.each([
    [199, "platform_fetch_failed: HTTP 199"],
    [300, "platform_fetch_failed: HTTP 300"],
    [500, "platform_fetch_failed: HTTP 500"],
    [299, "ok"],
  ])("HTTP %i: %s", async (status, want) => {
    handler = () => ({ status, json: async () => attestation() }) as unknown as Response;
    expect(await reason(fetchPlatformAttestation(GW))).toBe(want);
  });

  test("without randomness nothing is sent", async () => {
    configureTrustPorts({ randomBytes: () => null });
    expect(await reason(fetchPlatformAttestation(GW))).toBe("verify_failed: webcrypto_unavailable_for_nonce");
    expect(requests).toEqual([]);
  });
});

describe("the first steps of a verification and their codes", () => {
  test.each([
    ["platform_manifest_bad_signature", true],
    ["x platform_manifest_signature_unverified_bundled", true],
    ["platform_manifest_epoch_rollback_1_below_2", true],
    ["platform_manifest_unexpected_key_id_k", true],
    ["platform_manifest_fetch_failed: HTTP 500", false],
    ["platform_manifest_bad_schema_x", false],
  ])("%s is an unverified manifest: %s", (message, unverified) => {
    expect(isManifestUnverifiedMessage(message)).toBe(unverified);
  });

  test("outside the desktop a manifest that cannot be fetched is retried 3 seconds apart, 30 times in all", async () => {
    configureTrustPorts({ isDesktop: () => false });
    const retries: [number, string][] = [];
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: GW, onRetry: (a, r) => retries.push([a, r]) }))).toBe(
      "manifest_fetch_failed: platform_manifest_fetch_failed: HTTP 503",
    );
    expect(retries).toEqual(Array.from({ length: 29 }, (_, i) => [i + 1, "manifest_fetch_failed"]));
    expect(waits).toEqual(Array(29).fill(3_000));
  });

  test("a manifest that is not verified is not retried", async () => {
    const retries: number[] = [];
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: GW, onRetry: (a) => retries.push(a) }))).toMatch(/^platform_manifest_unverified: /);
    expect([retries, waits]).toEqual([[], []]);
    expect(lines.at(-1)).toEqual(["info", "security.platform_trust_failed", JSON.stringify({ reason: "platform_manifest_unverified" })]);
  });

  test("an attestation that fails is a platform fetch failure; an unpublished gateway binary has its own code", async () => {
    handler = gateway(() => Promise.reject(new TypeError("Failed to fetch")));
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: GW, retryOnUnpublished: false }))).toBe("platform_fetch_failed: Failed to fetch");
    handler = gateway(() => new Response(JSON.stringify(attestation())));
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: GW, retryOnUnpublished: false }))).toBe(
      `gateway_hash_updating: Hash ${GATEWAY_HASH.slice(0, 16)}… is not in manifest active or retired grace list`,
    );
    handler = gateway(() => new Response(JSON.stringify(attestation({ challenge_nonce: "00" }))));
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: GW, retryOnUnpublished: false }))).toBe("attestation_failed: challenge_nonce_mismatch");
  });
});

describe("the gateway's address and CPU kind", () => {
  const OTHER = "https://other-gw.test";

  test.each([
    ["without a base, the configured gateway", undefined, GW],
    ["another base", OTHER, OTHER],
  ])("%s: its manifest and attestation are asked for", async (_n, base, want) => {
    handler = gateway(() => new Response(JSON.stringify(attestation())));
    await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: base, retryOnUnpublished: false }));
    expect(requests.map((r) => r.url)).toEqual([
      `${want}/v1/platform/binaries/manifest`,
      `${want}/v1/platform/binaries/manifest.sig`,
      `${want}/v1/platform/attestation`,
    ]);
  });

  // A manifest that publishes GATEWAY_HASH without golden versions: a gateway that is no SEV-SNP
  // guest has nothing to pin and fails for want of a local quote check.
  const listed = JSON.stringify({
    ...JSON.parse(manifestText),
    components: { gateway: { active: [{ version: "1.0.0", binarySha256: GATEWAY_HASH }], retired: [] }, engine: { active: [], retired: [] } },
  });
  test.each([
    ["a TDX gateway", { cpu_tee: { kind: "tdx", quote: "AAAA" } }],
    ["a gateway naming no CPU evidence", {}],
  ])("%s without golden versions needs a local quote check", async (_n, evidence) => {
    handler = gateway(() => new Response(JSON.stringify(attestation({ attestation: evidence }))), () => new Response(listed), listed);
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: GW, retryOnUnpublished: false }))).toBe(
      "local_quote_required: Local hardware quote verification is required; gateway-asserted fallback is disabled",
    );
  });
});

describe("the retry loop", () => {
  beforeEach(() => {
    handler = gateway(() => new Response(JSON.stringify(attestation())));
  });

  test("an unpublished binary: 30 attempts 3 seconds apart, 29 announced, then reported as updating", async () => {
    const retries: [number, string][] = [];
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: GW, onRetry: (a, r) => retries.push([a, r]) }))).toMatch(/^gateway_hash_updating: /);
    expect(retries).toEqual(Array.from({ length: 29 }, (_, i) => [i + 1, "gateway_hash_not_published"]));
    expect(waits).toEqual(Array(29).fill(3_000));
    expect(requests.filter((r) => r.url.endsWith("/platform/attestation"))).toHaveLength(30);
    expect(lines.filter((l) => l[1] === "security.platform_trust_failed")).toEqual([["info", "security.platform_trust_failed", JSON.stringify({ reason: "gateway_hash_updating" })]]);
  });

  test.each([
    ["no retry when told so", { retryOnUnpublished: false }, 1],
    ["a deadline that leaves room for two waits", { budget: { deadlineMs: NOW + 6_000 } }, 3],
    ["a deadline a millisecond short of the first wait", { budget: { deadlineMs: NOW + 2_999 } }, 1],
  ] as [string, Parameters<typeof verifyGatewayPlatformTrust>[0], number][])("%s: %i attempts", async (_n, opts, attempts) => {
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: GW, ...opts }))).toMatch(/^gateway_hash_updating: /);
    expect(requests.filter((r) => r.url.endsWith("/platform/attestation"))).toHaveLength(attempts);
  });

  test("an abort stops the loop at once, before an attempt and during a wait", async () => {
    const ctrl = new AbortController();
    ctrl.abort();
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: GW, budget: { signal: ctrl.signal } }))).toBe("other: Aborted");
    expect(requests).toEqual([]);
    expect(lines.at(-1)).toEqual(["info", "security.platform_trust_failed", JSON.stringify({ reason: "unexpected_error" })]);
    const later = new AbortController();
    configureTrustPorts({ sleep: () => new Promise<void>(() => later.abort()) });
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: GW, budget: { signal: later.signal } }))).toBe("other: Aborted");
    expect(requests.filter((r) => r.url.endsWith("/platform/attestation"))).toHaveLength(1);
  });

  test("a failure that is not a trust error ends the loop at once", async () => {
    handler = gateway(() => new Response(JSON.stringify(attestation())));
    configureTrustPorts({
      now: () => {
        throw new RangeError("clock broke");
      },
    });
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: GW }))).toBe("other: clock broke");
    expect(waits).toEqual([]);
  });
});

describe("reusing the stored record", () => {
  const stored = (over: Partial<VerifiedPlatformTrust> = {}): VerifiedPlatformTrust =>
    ({ gatewayId: "gw-1", gatewayBinarySha256: GATEWAY_HASH.toUpperCase(), verifiedAt: NOW - 23 * 3_600_000, ...over }) as VerifiedPlatformTrust;
  const attestations = () => requests.filter((r) => r.url.endsWith("/platform/attestation")).length;
  const manifests = () => requests.filter((r) => r.url.endsWith("/platform/binaries/manifest")).length;

  test.each([
    ["23 hours old, the same binary in another letter case", stored(), 1, 0],
    ["24 hours old exactly", stored({ verifiedAt: NOW - 86_400_000 }), 1, 0],
    ["verified now", stored({ verifiedAt: NOW }), 1, 0],
  ])("%s: reused after one attestation", async (_n, record, atts, mans) => {
    handler = gateway(() => new Response(JSON.stringify(attestation())));
    expect(await ensureGatewayPlatformTrust({ gatewayBaseUrl: GW, stored: record })).toBe(record);
    expect([attestations(), manifests()]).toEqual([atts, mans]);
  });

  test.each([
    ["24 hours and 1 ms old", stored({ verifiedAt: NOW - 86_400_001 })],
    ["from the future", stored({ verifiedAt: NOW + 1 })],
  ])("%s: verified again in full", async (_n, record) => {
    handler = gateway(() => new Response(JSON.stringify(attestation())));
    expect(await reason(ensureGatewayPlatformTrust({ gatewayBaseUrl: GW, stored: record }))).toMatch(/^gateway_hash_updating/);
    expect(manifests()).toBeGreaterThan(0);
  });

  test("another binary: the record is removed and a full verification runs", async () => {
    storage.set(PLATFORM_TRUST_STORAGE_KEY, JSON.stringify(stored({ gatewayBinarySha256: "ef".repeat(32) })));
    handler = gateway(() => new Response(JSON.stringify(attestation())));
    expect(await reason(ensureGatewayPlatformTrust({ gatewayBaseUrl: GW }))).toMatch(/^gateway_hash_updating/);
    expect(storage.has(PLATFORM_TRUST_STORAGE_KEY)).toBe(false);
    expect(manifests()).toBeGreaterThan(0);
  });

  test("without a stored record a full verification runs at once", async () => {
    handler = gateway(() => new Response(JSON.stringify(attestation())));
    expect(await reason(ensureGatewayPlatformTrust({ gatewayBaseUrl: GW, stored: null }))).toMatch(/^gateway_hash_updating/);
    expect(requests[0]!.url).toBe(`${GW}/v1/platform/binaries/manifest`);
  });

  test("without a stored record the caller's base, retry callback and budget reach the verification", async () => {
    const other = "https://other-gw.test";
    handler = gateway(() => new Response(JSON.stringify(attestation())));
    const retries: [number, string][] = [];
    const got = await reason(
      ensureGatewayPlatformTrust({ gatewayBaseUrl: other, stored: null, onRetry: (a, r) => retries.push([a, r]), budget: { deadlineMs: NOW + 3_000 } }),
    );
    expect(got).toMatch(/^gateway_hash_updating/);
    expect(requests[0]!.url).toBe(`${other}/v1/platform/binaries/manifest`);
    expect(retries).toEqual([[1, "gateway_hash_not_published"]]);
    expect(waits).toEqual([3_000]);
  });

  test("an attestation that names no build removes the stored record", async () => {
    storage.set(PLATFORM_TRUST_STORAGE_KEY, JSON.stringify(stored()));
    handler = gateway(() => new Response(JSON.stringify(attestation({ build: undefined }))));
    expect(await reason(ensureGatewayPlatformTrust({ gatewayBaseUrl: GW }))).not.toBe("ok");
    expect(storage.has(PLATFORM_TRUST_STORAGE_KEY)).toBe(false);
  });

  test("an empty hash on both sides never matches", async () => {
    handler = gateway(() => new Response(JSON.stringify(attestation({ build: { version: "1", binary_sha256: "" } }))));
    expect(await reason(ensureGatewayPlatformTrust({ gatewayBaseUrl: GW, stored: stored({ gatewayBinarySha256: "" }), onRetry: () => {} }))).not.toBe("ok");
    expect(manifests()).toBeGreaterThan(0);
  });

  test("a failed attestation request leaves the stored record and runs the full verification", async () => {
    storage.set(PLATFORM_TRUST_STORAGE_KEY, JSON.stringify(stored()));
    handler = gateway(
      () => new Response("", { status: 502 }),
      () => new Response("", { status: 502 }),
    );
    expect(await reason(ensureGatewayPlatformTrust({ gatewayBaseUrl: GW }))).toMatch(/^platform_manifest_unverified/);
    expect(storage.has(PLATFORM_TRUST_STORAGE_KEY)).toBe(true);
  });
});

describe("the epoch-unavailable retry", () => {
  const unavailable = () => new EngineTrustError("epoch_unavailable");
  test.each([
    [unavailable(), true],
    [new EngineTrustError("engine_unhealthy"), false],
    [new PlatformTrustError("epoch_unavailable"), false],
    [new Error("epoch_unavailable"), false],
  ])("%s is epoch unavailable: %s", (e, yes) => {
    expect(isEpochUnavailableError(e)).toBe(yes);
  });

  test("two failures, then a success: two waits of 30 seconds by default, each announced", async () => {
    let runs = 0;
    const retries: [number, number][] = [];
    const got = await withEpochUnavailableRetry(
      async () => {
        if (++runs <= 2) throw unavailable();
        return "bundle";
      },
      { onRetry: (a, d) => retries.push([a, d]) },
    );
    expect([got, runs, retries, waits]).toEqual(["bundle", 3, [[1, 30_000], [2, 30_000]], [30_000, 30_000]]);
  });

  test("a third failure is thrown; another failure at once", async () => {
    let runs = 0;
    const e = unavailable();
    await expect(
      withEpochUnavailableRetry(async () => {
        runs++;
        throw e;
      }),
    ).rejects.toBe(e);
    expect(runs).toBe(3);
    runs = 0;
    const other = new EngineTrustError("engine_unhealthy");
    await expect(
      withEpochUnavailableRetry(async () => {
        runs++;
        throw other;
      }),
    ).rejects.toBe(other);
    expect(runs).toBe(1);
  });

  test("the caller's delays and sleep; a delay of 0 or less is not waited", async () => {
    const slept: number[] = [];
    let runs = 0;
    await expect(
      withEpochUnavailableRetry(
        async () => {
          runs++;
          throw unavailable();
        },
        { delaysMs: [0, -5, 7], sleep: async (ms) => void slept.push(ms) },
      ),
    ).rejects.toThrow("epoch_unavailable");
    expect([runs, slept, waits]).toEqual([4, [7], []]);
  });
});
