// The engine trust module's own rules, without the gateway world: the bundle fetch (each answer
// of the gateway, the request it makes, its cache and shared fetch), the epoch policy's and
// window's failure texts, the version rule, the reason normalisation and the encrypt payload.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { encodeBase64Url } from "./bytes";
import { EngineTrustError } from "./errors";
import {
  ENGINE_TRUST_BUNDLE_CACHE_MS,
  EPOCH_WINDOW_POLICY,
  assertEpochWithinPolicy,
  attestedVersionAllowed,
  clearEngineTrustBundleCacheForTests,
  confidentialEngineChallengeEnabled,
  engineTrustUrl,
  fetchEngineTrustBundle,
  invalidateCachedEngineTrustBundle,
  normaliseCheckReason,
  parseEpochWindowPolicy,
  tlsClientCertBinding,
  verifiedEnginePayloadFromBundle,
  type EngineTrustBundle,
} from "./engineTrust";
import { configureTrustPorts, resetTrustPorts } from "./ports";

const NOW = Date.parse("2026-12-19T12:00:00.000Z");
let clock = NOW;
let token = "";
type Reply = { status: number; body: string } | Error;
let replies: Reply[] = [];
const requests: { url: string; init: RequestInit }[] = [];

beforeEach(() => {
  clock = NOW;
  token = "";
  replies = [];
  requests.length = 0;
  clearEngineTrustBundleCacheForTests();
  configureTrustPorts({
    now: () => clock,
    accessToken: async () => token,
    sleep: async () => {},
    deployment: { gatewayBase: () => "https://gateway.velmora.test/" },
    fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
      requests.push({ url: String(input), init: init ?? {} });
      const r = replies.length > 1 ? replies.shift()! : replies[0];
      if (!r) throw new Error("no reply planted");
      if (r instanceof Error) throw r;
      return new Response(r.body, { status: r.status });
    }) as typeof fetch,
  });
});
afterEach(() => {
  resetTrustPorts();
  clearEngineTrustBundleCacheForTests();
});

async function outcome(p: Promise<unknown>): Promise<string> {
  try {
    await p;
    return "ok";
  } catch (e) {
    if (e instanceof EngineTrustError) return `${e.reason}: ${e.message}`;
    return `other: ${(e as Error).message}`;
  }
}

describe("fetching an engine's trust bundle", () => {
  const BASE = "http://127.0.0.1:8080";
  const bundle = { engine_id: "engine/a b", epoch_id: "e-1" };

  test("the address: the API base with /v1 once, the engine id as one path part", () => {
    expect(engineTrustUrl("http://127.0.0.1:8080//", "engine/a b")).toBe("http://127.0.0.1:8080/v1/vrim/engines/engine%2Fa%20b/trust");
    expect(engineTrustUrl("http://127.0.0.1:8080/v1/", "e")).toBe("http://127.0.0.1:8080/v1/vrim/engines/e/trust");
    expect(engineTrustUrl("  ", "e")).toBe("https://gateway.velmora.test/v1/vrim/engines/e/trust");
  });

  test("a GET with the cookies, JSON accepted and the bearer token when there is one", async () => {
    replies = [{ status: 200, body: JSON.stringify(bundle) }];
    expect(await fetchEngineTrustBundle(BASE, "engine/a b")).toEqual(bundle);
    expect(requests).toHaveLength(1);
    const { url, init } = requests[0]!;
    expect(url).toBe(`${BASE}/v1/vrim/engines/engine%2Fa%20b/trust`);
    expect(init.credentials).toBe("include");
    const headers = init.headers as Record<string, string>;
    expect(headers.Accept).toBe("application/json");
    expect(headers.Authorization).toBeUndefined();
    token = "tok-123";
    clearEngineTrustBundleCacheForTests();
    await fetchEngineTrustBundle(BASE, "engine/a b");
    expect((requests[1]!.init.headers as Record<string, string>).Authorization).toBe("Bearer tok-123");
  });

  test.each([
    ["503 with any body", 503, "whatever", "engine_unhealthy: HTTP 503"],
    ["503 with a JSON code", 503, JSON.stringify({ error: "no_epoch" }), "engine_unhealthy: HTTP 503"],
    ["an unhealthy engine", 409, JSON.stringify({ error: "unhealthy" }), "engine_unhealthy: HTTP 409"],
    ["no such engine connected", 404, JSON.stringify({ error: "no_engine" }), "engine_unhealthy: HTTP 404"],
    ["no active epoch", 404, JSON.stringify({ error: "no_epoch" }), "epoch_unavailable: engine e has no active ephemeral epoch on gateway"],
    ["no active epoch, but not a 404", 410, JSON.stringify({ error: "no_epoch" }), "trust_fetch_failed: HTTP 410"],
    ["an engine not registered", 404, JSON.stringify({ error: "not_found" }), "trust_fetch_failed: engine e not registered on gateway"],
    ["not found, but not a 404", 400, JSON.stringify({ error: "not_found" }), "trust_fetch_failed: HTTP 400"],
    ["404 with another code", 404, JSON.stringify({ error: "gone" }), "trust_fetch_failed: HTTP 404"],
    ["404 with a code that is not text", 404, JSON.stringify({ error: 7 }), "trust_fetch_failed: HTTP 404"],
    ["404 with a JSON list", 404, JSON.stringify(["no_epoch"]), "trust_fetch_failed: HTTP 404"],
    ["404 with a body that is not JSON", 404, "no_epoch", "trust_fetch_failed: HTTP 404"],
    ["a redirect status", 302, "", "trust_fetch_failed: HTTP 302"],
    ["a server error", 500, JSON.stringify({ error: "boom" }), "trust_fetch_failed: HTTP 500"],
  ])("%s: %s", async (_name, status, body, want) => {
    replies = [{ status, body }];
    expect(await outcome(fetchEngineTrustBundle(BASE, "e", { retryDelaysMs: [] }))).toBe(want);
  });

  test.each([
    ["the lowest success", 200],
    ["the highest success", 299],
  ])("%s (%s) is a bundle", async (_name, status) => {
    replies = [{ status, body: JSON.stringify(bundle) }];
    expect(await fetchEngineTrustBundle(BASE, "e")).toEqual(bundle);
  });

  test("a network failure names the request", async () => {
    replies = [new TypeError("Failed to fetch")];
    expect(await outcome(fetchEngineTrustBundle(BASE, "e"))).toBe(
      `trust_fetch_failed: GET ${BASE}/v1/vrim/engines/e/trust couldn't connect. Check your internet connection and try again. A VPN, firewall, or work network may be blocking access.`,
    );
  });

  test("no active epoch is asked again after the given delays, reporting each retry", async () => {
    replies = [{ status: 404, body: JSON.stringify({ error: "no_epoch" }) }, { status: 404, body: JSON.stringify({ error: "no_epoch" }) }, { status: 200, body: JSON.stringify(bundle) }];
    const retries: [number, number][] = [];
    const slept: number[] = [];
    const got = await fetchEngineTrustBundle(BASE, "e", { retryDelaysMs: [5, 7], sleep: async (ms) => void slept.push(ms), onRetry: (a, d) => retries.push([a, d]) });
    expect(got).toEqual(bundle);
    expect(slept).toEqual([5, 7]);
    expect(retries).toEqual([
      [1, 5],
      [2, 7],
    ]);
  });

  test("a bundle is kept 15 s per gateway and engine, shared while in flight, and dropped on demand", async () => {
    replies = [{ status: 200, body: JSON.stringify(bundle) }];
    const [a, b] = await Promise.all([fetchEngineTrustBundle(BASE, "e"), fetchEngineTrustBundle(`${BASE}/v1/`, "e")]);
    expect(a).toBe(b);
    expect(requests).toHaveLength(1);
    clock = NOW + ENGINE_TRUST_BUNDLE_CACHE_MS - 1;
    expect(await fetchEngineTrustBundle(BASE, "e")).toBe(a);
    expect(requests).toHaveLength(1);
    await fetchEngineTrustBundle(BASE, "other");
    await fetchEngineTrustBundle("http://127.0.0.1:9090", "e");
    expect(requests).toHaveLength(3);
    clock = NOW + 15_000;
    await fetchEngineTrustBundle(BASE, "e");
    expect(requests).toHaveLength(4);
    invalidateCachedEngineTrustBundle(`${BASE}/`, "e");
    await fetchEngineTrustBundle(BASE, "e");
    expect(requests).toHaveLength(5);
    clock = NOW - 1; // a clock that went back never reads the cache
    await fetchEngineTrustBundle(BASE, "e");
    expect(requests).toHaveLength(6);
  });

  test("a failed fetch is not kept, and does not hold the next one", async () => {
    replies = [{ status: 500, body: "" }, { status: 200, body: JSON.stringify(bundle) }];
    expect(await outcome(fetchEngineTrustBundle(BASE, "e"))).toBe("trust_fetch_failed: HTTP 500");
    expect(await fetchEngineTrustBundle(BASE, "e")).toEqual(bundle);
    expect(requests).toHaveLength(2);
  });

  test("a dropped fetch that fails does not end the newer fetch's sharing", async () => {
    const gates: (() => void)[] = [];
    configureTrustPorts({
      fetch: (async (input: RequestInfo | URL) => {
        requests.push({ url: String(input), init: {} });
        const n = requests.length;
        await new Promise<void>((r) => gates.push(r));
        return n === 1 ? new Response("", { status: 500 }) : new Response(JSON.stringify(bundle), { status: 200 });
      }) as typeof fetch,
    });
    const first = fetchEngineTrustBundle(BASE, "e");
    await new Promise((r) => setTimeout(r, 0));
    invalidateCachedEngineTrustBundle(BASE, "e");
    const second = fetchEngineTrustBundle(BASE, "e");
    await new Promise((r) => setTimeout(r, 0));
    gates[0]!();
    expect(await outcome(first)).toBe("trust_fetch_failed: HTTP 500");
    const third = fetchEngineTrustBundle(BASE, "e");
    expect(third).toBe(second);
    gates[1]!();
    expect(await third).toEqual(bundle);
    expect(requests).toHaveLength(2);
  });

  test("an invalidation during a fetch lets the next call fetch anew", async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    configureTrustPorts({
      fetch: (async (input: RequestInfo | URL) => {
        requests.push({ url: String(input), init: {} });
        await gate;
        return new Response(JSON.stringify(bundle), { status: 200 });
      }) as typeof fetch,
    });
    const first = fetchEngineTrustBundle(BASE, "e");
    invalidateCachedEngineTrustBundle(BASE, "e");
    const second = fetchEngineTrustBundle(BASE, "e");
    expect(second).not.toBe(first);
    release();
    await Promise.all([first, second]);
    expect(requests).toHaveLength(2);
  });
});

describe("the epoch policy's and window's texts", () => {
  const good = { max_lifetime_ms: 2_592_000_000, max_overlap_ms: 7_200_000, skew_ms: 300_000, grace_ms: 900_000 };
  const message = (f: () => unknown) => {
    try {
      f();
      return "ok";
    } catch (e) {
      return `${(e as { code?: string; reason?: string }).code ?? (e as { reason?: string }).reason}: ${(e as Error).message} (${(e as Error).name})`;
    }
  };

  test("a valid policy is read into its frozen form", () => {
    const p = parseEpochWindowPolicy({ ...good, skew_ms: 0, extra: 1 });
    expect(p).toEqual({ policyVersion: 1, maxLifetimeMs: 2_592_000_000, maxOverlapMs: 7_200_000, skewMs: 0, graceMs: 900_000 });
    expect(Object.isFrozen(p)).toBe(true);
  });

  test("the built-in policy", () => {
    expect(EPOCH_WINDOW_POLICY).toEqual({ policyVersion: 1, maxLifetimeMs: 2_592_000_000, maxOverlapMs: 7_200_000, skewMs: 300_000, graceMs: 900_000 });
    expect(Object.isFrozen(EPOCH_WINDOW_POLICY)).toBe(true);
  });

  test.each([
    ["null", null, "epoch_policy_not_an_object: epoch policy must be a JSON object (EpochPolicyError)"],
    ["a lifetime of 0", { ...good, max_lifetime_ms: 0 }, "epoch_policy_field_invalid: epoch policy max_lifetime_ms must be a positive integer number of milliseconds (EpochPolicyError)"],
    ["no overlap", { ...good, max_overlap_ms: undefined }, "epoch_policy_field_invalid: epoch policy max_overlap_ms must be a positive integer number of milliseconds (EpochPolicyError)"],
    ["a negative skew", { ...good, skew_ms: -1 }, "epoch_policy_field_invalid: epoch policy skew_ms must be a non-negative integer number of milliseconds (EpochPolicyError)"],
    ["a fractional grace", { ...good, grace_ms: 1.5 }, "epoch_policy_field_invalid: epoch policy grace_ms must be a non-negative integer number of milliseconds (EpochPolicyError)"],
    ["a bad lifetime and a bad grace: the lifetime is named first", { ...good, max_lifetime_ms: -1, grace_ms: -1 }, "epoch_policy_field_invalid: epoch policy max_lifetime_ms must be a positive integer number of milliseconds (EpochPolicyError)"],
    ["a bad skew and a bad grace: the skew is named first", { ...good, skew_ms: "0", grace_ms: -1 }, "epoch_policy_field_invalid: epoch policy skew_ms must be a non-negative integer number of milliseconds (EpochPolicyError)"],
    ["an overlap as long as the lifetime", { ...good, max_overlap_ms: 2_592_000_000 }, "epoch_policy_overlap_not_binding: epoch policy max_overlap_ms 2592000000 must be below max_lifetime_ms 2592000000 (EpochPolicyError)"],
  ])("policy with %s", (_name, raw, want) => {
    expect(message(() => parseEpochWindowPolicy(raw))).toBe(want);
  });

  const at = (ms: number) => new Date(NOW + ms).toISOString();
  const H = 3_600_000;
  test.each([
    ["an unreadable start", { not_before: "soon", not_after: at(H) }, "epoch_window_invalid: epoch e-7 not_before/not_after must be ISO timestamps (EpochBoundsError)"],
    ["no end", { not_before: at(0), not_after: undefined }, "epoch_window_invalid: epoch e-7 not_before/not_after must be ISO timestamps (EpochBoundsError)"],
    ["an end before the start", { not_before: at(H), not_after: at(0) }, "epoch_window_invalid: epoch e-7 not_after must be after not_before (EpochBoundsError)"],
    ["a lifetime of 30 days and 1 ms", { not_before: at(-H), not_after: at(30 * 24 * H - H + 1) }, "epoch_lifetime_too_long: epoch e-7 lifetime 2592000001ms exceeds policy maximum 2592000000ms (EpochBoundsError)"],
    ["a start past the skew", { not_before: at(300_001), not_after: at(H) }, `epoch_not_before_in_future: epoch e-7 not_before ${at(300_001)} is beyond the allowed clock skew (EpochBoundsError)`],
    ["an end past the skew", { not_before: at(-H), not_after: at(-300_001) }, `epoch_expired: epoch e-7 not_after ${at(-300_001)} has passed (EpochBoundsError)`],
    ["a lifetime of exactly 30 days", { not_before: at(-H), not_after: at(30 * 24 * H - H) }, "ok"],
  ])("window with %s", (_name, w, want) => {
    expect(message(() => assertEpochWithinPolicy({ epoch_id: "e-7", ...w } as never, EPOCH_WINDOW_POLICY, NOW))).toBe(want);
  });

  test("the window is judged by the port's clock when no time is given", () => {
    clock = NOW + 2 * H;
    expect(message(() => assertEpochWithinPolicy({ epoch_id: "e-7", not_before: at(-H), not_after: at(H) } as never))).toBe(`epoch_expired: epoch e-7 not_after ${at(H)} has passed (EpochBoundsError)`);
  });

  test("an epoch without an id is named as empty", () => {
    expect(message(() => assertEpochWithinPolicy({ not_before: at(H), not_after: at(0) } as never, EPOCH_WINDOW_POLICY, NOW))).toBe(
      "epoch_window_invalid: epoch  not_after must be after not_before (EpochBoundsError)",
    );
  });

  test("an attested window that differs is named, ends and all", () => {
    const quote = (epoch: unknown) => encodeBase64Url(new TextEncoder().encode(JSON.stringify({ v: 2, kind: "sev-snp", claims: { epoch } })));
    const w = { epoch_id: "e-7", not_before: at(-H), not_after: at(H) };
    const b = (epoch: unknown) => ({ ...w, attestation: { cpu_tee: { quote: quote(epoch) } } }) as never;
    expect(message(() => assertEpochWithinPolicy(b({ not_before: w.not_before, not_after: at(2 * H) }), EPOCH_WINDOW_POLICY, NOW))).toBe(
      `epoch_window_mismatch: epoch e-7 window ${w.not_before}..${w.not_after} does not match the attested window ${w.not_before}..${at(2 * H)} (EpochBoundsError)`,
    );
    expect(message(() => assertEpochWithinPolicy(b({ not_before: w.not_before, not_after: w.not_after }), EPOCH_WINDOW_POLICY, NOW))).toBe("ok");
    expect(message(() => assertEpochWithinPolicy(b("not an object"), EPOCH_WINDOW_POLICY, NOW))).toBe("ok");
    const noClaims = { ...w, attestation: { cpu_tee: { quote: encodeBase64Url(new TextEncoder().encode(JSON.stringify({ v: 2, kind: "sev-snp" }))) } } } as never;
    expect(message(() => assertEpochWithinPolicy(noClaims, EPOCH_WINDOW_POLICY, NOW))).toBe("ok");
    expect(message(() => assertEpochWithinPolicy({ ...w, attestation: {} } as never, EPOCH_WINDOW_POLICY, NOW))).toBe("ok");
  });
});

describe("the version rule", () => {
  test.each([
    ["the same version", "1.4.2", "1.4.2", true],
    ["a newer patch", "1.4.3", "1.4.2", true],
    ["an older patch", "1.4.1", "1.4.2", false],
    ["a newer minor with a lower patch", "1.5.0", "1.4.9", true],
    ["an older minor with a higher patch", "1.3.999", "1.4.0", false],
    ["a newer major with lower parts", "2.0.0", "1.999.999", true],
    ["an older major with higher parts", "1.999.999", "2.0.0", false],
    ["numbers, not texts, compared", "1.4.10", "1.4.9", true],
    ["two numbers against three", "1.4", "1.4.0", false],
    ["three numbers against two", "1.5.0", "1.4", false],
    ["a prefix before the numbers", "v1.4.3", "1.4.2", false],
    ["a suffix after the numbers", "1.4.3-rc1", "1.4.2", true],
    ["the same numbers with a suffix are not newer", "1.4.2-hotfix", "1.4.2", false],
    ["many digits", "10.20.30", "9.99.99", true],
  ])("%s: %s against release %s is %s", (_name, attested, release, want) => {
    expect(attestedVersionAllowed(attested, release)).toBe(want);
  });
});

describe("reason normalisation", () => {
  test.each([
    ["epoch_expired", "epoch_expired"],
    ["epoch_evidence_required", "epoch_evidence_required"],
    ["epoch_evidence_report_data_mismatch", "epoch_evidence_invalid"],
    ["epoch_evidence_", "epoch_evidence_invalid"],
    ["engine_hash_bundle_mismatch", "engine_hash_not_allowed"],
    ["engine_hash_not_allowed", "engine_hash_not_allowed"],
    ["quote_stale", "quote_stale"],
    ["quote_from_future", "quote_from_future"],
    ["verdict_not_pass", "verdict_not_pass"],
    ["invalid_gpu_evidence", "invalid_gpu_evidence"],
    ["gpu_cc_mode_off", "verify_failed"],
    ["epoch_window_mismatch", "verify_failed"],
    ["", "verify_failed"],
  ])("%s becomes %s", (reason, want) => {
    expect(normaliseCheckReason(reason)).toBe(want);
  });
});

describe("small parts", () => {
  test("the encrypt payload of a bundle", () => {
    const b = {
      engine_id: "e",
      epoch_id: "ep",
      hybrid: { kex: "mlkem768-x25519", mlkem_encapsulation_key: "mk", x25519_public: "xk" },
      identity: { ed25519_public: "ik" },
    } as unknown as EngineTrustBundle;
    expect(verifiedEnginePayloadFromBundle(b)).toEqual({
      engineId: "e",
      epochId: "ep",
      identity: { engine_id: "e", kex: "mlkem768-x25519", mlkem_encapsulation_key: "mk", x25519_public: "xk", ed25519_public: "ik" },
      trust: b,
    });
    const bare = { engine_id: "e", epoch_id: "ep" } as unknown as EngineTrustBundle;
    expect(verifiedEnginePayloadFromBundle(bare).identity).toEqual({ engine_id: "e", kex: undefined, mlkem_encapsulation_key: undefined, x25519_public: undefined, ed25519_public: undefined });
  });

  test.each([
    [undefined, { tlsClientCertSha256: "", skipTlsClientCertBinding: true }],
    ["  ", { tlsClientCertSha256: "", skipTlsClientCertBinding: true }],
    [" ab12 ", { tlsClientCertSha256: "ab12", skipTlsClientCertBinding: false }],
  ])("the TLS client certificate digest %j", (digest, want) => {
    expect(tlsClientCertBinding(digest)).toEqual(want);
  });

  test("the live challenge is always part of the verification", () => {
    expect(confidentialEngineChallengeEnabled()).toBe(true);
  });
});
