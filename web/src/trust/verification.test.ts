// Gateway platform trust and engine trust verified against the fake gateway world: genuine-
// format SEV-SNP evidence, signed documents on the website and GitHub, the live challenge; and
// each fault the world can plant failing with its own code.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { startTrustHarness, readReportFields, type TrustHarness } from "../test/trustWorld";
import { EngineTrustError, PlatformTrustError } from "./errors";
import { clearEngineTrustBundleCacheForTests, fetchEngineTrustBundle, verifyEngineTrustClient } from "./engineTrust";
import { GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY, invalidateGoldenDigestsLoadCache, resetGoldenDigestsStateForTests } from "./golden";
import { PLATFORM_BINARIES_EPOCH_FLOOR_KEY } from "./platformManifest";
import { verifyGatewayPlatformTrust } from "./platformTrust";
import { readStoredEngineTrust, storeVerifiedEngineTrust } from "./store";
import { requireFreshEngineTrustForEncrypt } from "./freshness";

let h: TrustHarness;
const ENGINE = "velmora-engine-a";
const base = () => h.world.urls.gateway;

beforeAll(async () => {
  h = await startTrustHarness();
}, 30_000);
afterAll(async () => {
  await h.close();
});
beforeEach(async () => {
  h.storage.clear();
  h.snpAnswers.length = 0;
  resetGoldenDigestsStateForTests();
  clearEngineTrustBundleCacheForTests();
  await h.world.command("trust.set", {
    flipByte: null,
    platformSigMissing: false,
    gatewayUnpublished: false,
    bundleReportDataMismatch: false,
    challengeReportDataMismatch: false,
    platformNonceMismatch: false,
    engineHealthy: true,
    engineTrustError: null,
    engineCpuKind: "sev-snp",
    goldenEngineMissFor: 0,
    platformEpoch: 84,
    goldenEpoch: 124,
    publishedManifestUrl: null,
    gatewayCpuKind: "sev-snp",
    gatewayGoldenExtra: null,
    goldenSigMissing: false,
    websiteGoldenDown: false,
    githubGoldenDown: false,
  });
  await h.world.command("world.clear-log");
});
afterEach(() => invalidateGoldenDigestsLoadCache());

async function reason(p: Promise<unknown>): Promise<string> {
  try {
    await p;
  } catch (e) {
    if (e instanceof EngineTrustError || e instanceof PlatformTrustError) return `${e.reason}: ${e.message}`;
    throw e;
  }
  return "ok";
}

const verifyEngine = async () => verifyEngineTrustClient({ bundle: await fetchEngineTrustBundle(base(), ENGINE), gatewayBaseUrl: base(), models: ["m"] });

describe("gateway platform trust", () => {
  test("verifies from the gateway's evidence, the signed manifest and the golden digests", async () => {
    const facts = h.world.facts.trust;
    const record = await verifyGatewayPlatformTrust({ gatewayBaseUrl: base() });
    expect(record).toMatchObject({
      gatewayId: facts.gatewayId,
      gatewayBinarySha256: facts.gatewayBinarySha256,
      gatewayReleaseSource: "active",
      goldenVersion: "gateway-golden-12",
      launchDigest: facts.gatewayLaunchDigest,
      cpuKind: "sev-snp",
    });
    expect(h.storage.get(PLATFORM_BINARIES_EPOCH_FLOOR_KEY)).toBe("84");
  });

  test("a manifest address that is not http(s) is not kept in the record", async () => {
    await h.world.command("trust.set", { publishedManifestUrl: "javascript:alert(1)" });
    const record = await verifyGatewayPlatformTrust({ gatewayBaseUrl: base() });
    expect(record.manifestUrl).toBe(`${base()}/v1/platform/binaries/manifest`);
  });

  test.each([
    ["one flipped byte in the platform manifest", { flipByte: "platform" }, "platform_manifest_unverified: platform_manifest_bad_signature"],
    ["a manifest whose signature file is missing", { platformSigMissing: true }, "platform_manifest_unverified: platform_manifest_signature_unverified_bundled"],
    ["a gateway that echoes another nonce", { platformNonceMismatch: true }, "attestation_failed: challenge_nonce_mismatch"],
    ["one flipped byte in the golden digests", { flipByte: "golden" }, /^golden_digests_mismatch: golden_digests_(github|www)_bad_signature$/],
  ] as [string, Record<string, unknown>, string | RegExp][])("%s fails with its code", async (_name, knobs, expected) => {
    await h.world.command("trust.set", knobs);
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: base(), retryOnUnpublished: false }))).toMatch(expected);
  });

  test.each([
    ["names an app verity root", null, true],
    ["names a blank one", { app_verity_root: "" }, false],
  ])("a gateway golden row that %s: the record carries it only when named", async (_n, extra, carried) => {
    await h.world.command("trust.set", { gatewayGoldenExtra: extra });
    const record = await verifyGatewayPlatformTrust({ gatewayBaseUrl: base(), retryOnUnpublished: false });
    expect(record.appVerityRoot).toBe(carried ? h.world.facts.trust.gatewayAppVerityRoot : undefined);
  });

  test.each([
    ["a golden row whose code hash is another binary's", { gatewayGoldenExtra: { code_hash: "0".repeat(64) } }, /^golden_digests_mismatch: declared_binary_[0-9a-f]{16}…_disagrees_with_golden_gateway-golden-12_code_hash_0{16}…$/],
    ["golden digests without a signature", { goldenSigMissing: true }, /^golden_digests_mismatch: golden_digests_signature_unverified_/],
    ["no golden digests on GitHub or the website", { githubGoldenDown: true, websiteGoldenDown: true }, /^golden_digests_unavailable: /],
  ] as [string, Record<string, unknown>, RegExp][])("an SEV-SNP gateway with %s fails with its code", async (_n, knobs, expected) => {
    await h.world.command("trust.set", knobs);
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: base(), retryOnUnpublished: false }))).toMatch(expected);
  });

  test.each([
    ["signed golden digests", {}, /^local_quote_required: /],
    ["golden digests without a signature", { goldenSigMissing: true }, /^golden_digests_mismatch: golden_digests_signature_unverified_/],
    ["a golden version that is not on the list", { gatewayGoldenExtra: { golden_version: "gateway-golden-99" } }, /^golden_digests_mismatch: golden_version_gateway-golden-12_not_on_allowlist_for_gateway/],
  ] as [string, Record<string, unknown>, RegExp][])("a TDX gateway is held to its golden pin first: %s", async (_n, knobs, expected) => {
    await h.world.command("trust.set", { gatewayCpuKind: "tdx", ...knobs });
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: base(), retryOnUnpublished: false }))).toMatch(expected);
  });

  test("a manifest epoch below the stored floor is a rollback, even with the embedded copy still to come", async () => {
    h.storage.set(PLATFORM_BINARIES_EPOCH_FLOOR_KEY, "90");
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: base(), retryOnUnpublished: false }))).toBe(
      "platform_manifest_unverified: platform_manifest_epoch_rollback_84_below_90",
    );
  });

  test("both epoch floors are stored, raised by a newer document, and hold on a new page", async () => {
    const floors = () => [h.storage.get(PLATFORM_BINARIES_EPOCH_FLOOR_KEY), h.storage.get(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY)];
    const verify = () => {
      invalidateGoldenDigestsLoadCache();
      return reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: base(), retryOnUnpublished: false }));
    };
    expect(await verify()).toBe("ok");
    expect(floors()).toEqual(["84", "124"]);
    await h.world.command("trust.set", { platformEpoch: 85, goldenEpoch: 125 });
    expect(await verify()).toBe("ok");
    expect(floors()).toEqual(["85", "125"]);
    // A new page forgets what it held in memory: the floors come from storage.
    resetGoldenDigestsStateForTests();
    await h.world.command("trust.set", { goldenEpoch: 124 });
    expect(await verify()).toMatch(/golden_digests_epoch_rollback_124_below_125/);
    resetGoldenDigestsStateForTests();
    await h.world.command("trust.set", { platformEpoch: 84, goldenEpoch: 125 });
    expect(await verify()).toMatch(/platform_manifest_epoch_rollback_84_below_85/);
    expect(floors()).toEqual(["85", "125"]);
  });

  test("an unpublished gateway binary is retried 30 times, then reported as updating", async () => {
    await h.world.command("trust.set", { gatewayUnpublished: true });
    const retries: string[] = [];
    const got = await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: base(), onRetry: (_a, r) => retries.push(r) }));
    expect(got).toMatch(/^gateway_hash_updating: Hash [0-9a-f]{16}… is not in manifest/);
    expect(retries).toHaveLength(29);
    expect(h.world.requests("gateway", "/platform/attestation$")).toHaveLength(30);
  });

  test("the report the interface reads must be the report the native check verified", async () => {
    h.snpAnswers.push((args) => ({ ...readReportFields(String(args.quoteB64)), reportDataHex: "00".repeat(64) }));
    expect(await reason(verifyGatewayPlatformTrust({ gatewayBaseUrl: base(), retryOnUnpublished: false }))).toBe(
      "attestation_failed: Local SNP quote verify failed: local_snp_report_mismatch",
    );
  });
});

describe("engine trust", () => {
  test("verifies from the bundle's evidence, the manifest, golden digests, GitHub and the live challenge", async () => {
    const facts = h.world.facts.trust.engines[0];
    const record = await verifyEngine();
    expect(record).toMatchObject({
      engineId: ENGINE,
      epochId: facts.epochId,
      policyId: "velmora-cpu-tee-v1",
      models: ["m"],
      attestation: { goldenVersion: facts.goldenVersion, launchDigest: facts.launchDigest, engineBinarySha256: facts.binarySha256 },
    });
    expect(record.githubComponentTrust?.[0]).toMatchObject({ component: "engine", source: "github" });
    expect(record.signatureEvidence.signatures.map((s) => s.status)).toEqual(["verified", "pending_production", "verified"]);
    expect(h.world.requests("gateway", "/challenge$")).toHaveLength(1);
  });

  test.each([
    ["REPORT_DATA that does not bind the epoch keys", { bundleReportDataMismatch: true }, "epoch_evidence_invalid: epoch_evidence_report_data_mismatch"],
    ["a challenge reply whose report binds another nonce", { challengeReportDataMismatch: true }, "challenge_failed: report_data_mismatch: report_data_mismatch"],
    ["an unhealthy engine", { engineHealthy: false }, "engine_unhealthy: HTTP 503"],
    ["an engine without an active epoch", { engineTrustError: "no_epoch" }, `epoch_unavailable: engine ${ENGINE} has no active ephemeral epoch on gateway`],
    ["SEV-SNP evidence replaced by another TEE kind", { engineCpuKind: "tdx" }, "local_quote_required: Local hardware quote verification is required; gateway-asserted fallback is disabled"],
  ])("%s fails with its code", async (_name, knobs, expected) => {
    await h.world.command("trust.set", knobs);
    const got = await reason(
      (async () => verifyEngineTrustClient({ bundle: await fetchEngineTrustBundle(base(), ENGINE, { retryDelaysMs: [] }), gatewayBaseUrl: base() }))(),
    );
    expect(got).toBe(expected);
  });

  test("a TDX bundle, whose quote is no SEV-SNP evidence, fails as needing a local quote check", async () => {
    const bundle = await fetchEngineTrustBundle(base(), ENGINE);
    const tdx = structuredClone(bundle);
    tdx.attestation.cpu_tee!.kind = "tdx";
    tdx.attestation.cpu_tee!.quote = btoa("a TDX quote, not the SEV-SNP evidence wrapper");
    expect(await reason(verifyEngineTrustClient({ bundle: tdx, gatewayBaseUrl: base() }))).toBe(
      "local_quote_required: Local hardware quote verification is required; gateway-asserted fallback is disabled",
    );
  });

  test("the binary hash asked about is the one bound into REPORT_DATA, not the gateway's word", async () => {
    const bundle = await fetchEngineTrustBundle(base(), ENGINE);
    const forged = structuredClone(bundle);
    forged.attestation.engine!.binary_sha256 = "ab".repeat(32);
    expect(await reason(verifyEngineTrustClient({ bundle: forged, gatewayBaseUrl: base() }))).toBe("engine_hash_not_allowed: engine_hash_bundle_mismatch");
  });

  test("a pin miss refetches the golden digests exactly once and then passes", async () => {
    await verifyGatewayPlatformTrust({ gatewayBaseUrl: base() }); // loads the golden digests (both network copies)
    await h.world.command("trust.set", { goldenEngineMissFor: 2 });
    invalidateGoldenDigestsLoadCache();
    await verifyGatewayPlatformTrust({ gatewayBaseUrl: base() }); // the copies without the engine's row, now cached
    const before = await h.world.command("trust.golden-loads");
    await verifyEngine();
    expect((await h.world.command("trust.golden-loads")) - before).toBe(2); // one refetch: GitHub and website once each
  });

  test("stored trust is reused within 5 minutes, refreshed cheaply after, and verified again when the keys change", async () => {
    const t0 = Date.now();
    h.setNow(t0);
    const record = await verifyEngine();
    storeVerifiedEngineTrust(record);
    const stored = readStoredEngineTrust(ENGINE)!;
    const fresh = await requireFreshEngineTrustForEncrypt(base(), ENGINE, stored);
    expect(fresh.reverified).toBe(false);
    expect(h.world.requests("gateway", "/trust$")).toHaveLength(1);

    h.setNow(t0 + 301_000);
    clearEngineTrustBundleCacheForTests();
    const cheap = await requireFreshEngineTrustForEncrypt(base(), ENGINE, stored);
    expect(cheap.reverified).toBe(false);
    expect(cheap.summary.verifiedAt).toBe(stored.verifiedAt);

    await h.world.command("trust.rotate-epoch");
    clearEngineTrustBundleCacheForTests();
    const again = await requireFreshEngineTrustForEncrypt(base(), ENGINE, stored);
    expect(again.reverified).toBe(true);
    expect(again.summary.epochId).toBe(h.world.facts.trust.engines[0].epochId);
    // Verified again for the models the stored record was verified for.
    expect(again.summary.models).toEqual(stored.models);
    expect(stored.models).toEqual(["m"]);
    h.setNow(null);
  });
});
