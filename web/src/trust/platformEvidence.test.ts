// The gateway's own evidence, input by input, against the fake world's signed manifest and
// golden digests: each field of the platform attestation reply is changed on its way to the
// interface, and the verification fails with its code or keeps the field in the record.
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { startTrustHarness, readReportFields, type TrustHarness } from "../test/trustWorld";
import { decodeBase64Flexible, encodeBase64Url } from "./bytes";
import { PlatformTrustError } from "./errors";
import { invalidateGoldenDigestsLoadCache, resetGoldenDigestsStateForTests } from "./golden";
import { configureTrustPorts, trustPorts } from "./ports";
import { verifyGatewayPlatformTrust } from "./platformTrust";

let h: TrustHarness;
let worldFetch: typeof fetch;
let edit: ((a: Record<string, any>) => void) | null = null;
let lines: [string, string, string | undefined][] = [];
const base = () => h.world.urls.gateway;

beforeAll(async () => {
  h = await startTrustHarness();
  worldFetch = trustPorts().fetch;
}, 30_000);
afterAll(async () => h.close());
beforeEach(async () => {
  h.storage.clear();
  h.snpAnswers.length = 0;
  edit = null;
  lines = [];
  resetGoldenDigestsStateForTests();
  invalidateGoldenDigestsLoadCache();
  await h.world.command("trust.set", { flipByte: null, platformSigMissing: false, gatewayUnpublished: false, platformNonceMismatch: false, platformEpoch: 84, goldenEpoch: 124 });
  configureTrustPorts({
    logDiagnostic: (level, message, detail) => void lines.push([level, message, detail]),
    // The reply of the platform attestation passes through `edit` on its way in.
    fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
      const res = await worldFetch(input, init);
      if (!String(input).endsWith("/platform/attestation") || !edit) return res;
      const body = (await res.json()) as Record<string, any>;
      edit(body);
      return new Response(JSON.stringify(body), { status: res.status });
    }) as typeof fetch,
  });
});

async function verify(): Promise<string> {
  try {
    await verifyGatewayPlatformTrust({ gatewayBaseUrl: base(), retryOnUnpublished: false });
    return "ok";
  } catch (e) {
    if (e instanceof PlatformTrustError) return `${e.reason}: ${e.message}`;
    throw e;
  }
}


describe("the gateway's evidence, field by field", () => {
  test.each([
    ["the CPU kind in capitals with blanks", (a: Record<string, any>) => (a.attestation.cpu_tee.kind = " SEV-SNP "), "ok"],
    ["another CPU kind", (a: Record<string, any>) => (a.attestation.cpu_tee.kind = "tdx"), /^local_quote_required: Local hardware quote verification is required/],
    ["no CPU evidence", (a: Record<string, any>) => delete a.attestation.cpu_tee, /^local_quote_required: /],
    ["no attestation", (a: Record<string, any>) => delete a.attestation, /^local_quote_required: /],
    ["no endorsement", (a: Record<string, any>) => delete a.attestation.cpu_tee.endorsement, /^local_quote_required: /],
    ["a blank VCEK", (a: Record<string, any>) => (a.attestation.cpu_tee.endorsement.vcek_der_b64 = " "), /^local_quote_required: /],
    ["a quote without a readable MEASUREMENT", (a: Record<string, any>) => (a.attestation.cpu_tee.quote = encodeBase64Url(new Uint8Array(100))), "golden_digests_mismatch: gateway quote carries no readable SNP MEASUREMENT"],
    ["no quote", (a: Record<string, any>) => delete a.attestation.cpu_tee.quote, "golden_digests_mismatch: gateway quote carries no readable SNP MEASUREMENT"],
    ["a CPU verdict that is not pass", (a: Record<string, any>) => (a.attestation.cpu_tee.verdict = "fail"), "attestation_failed: verdict_not_pass"],
    ["another engine binary in the evidence", (a: Record<string, any>) => (a.attestation.engine.binary_sha256 = "ee".repeat(32)), "attestation_failed: engine_hash_bundle_mismatch"],
    ["evidence issued 25 hours ago", (a: Record<string, any>) => (a.issued_at = new Date(Date.now() - 25 * 3_600_000).toISOString()), "attestation_failed: quote_stale"],
    ["no GPU evidence (a CPU-only platform)", (a: Record<string, any>) => (a.attestation.gpu_tee.evidence = ""), "ok"],
    ["no build", (a: Record<string, any>) => delete a.build, "gateway_hash_updating: Hash … is not in manifest active or retired grace list"],
  ] as [string, (a: Record<string, any>) => void, string | RegExp][])("%s", async (_n, change, want) => {
    edit = change;
    expect(await verify()).toMatch(want);
  });

  test("another CPU kind with damaged golden digests fails on the golden digests first", async () => {
    await h.world.command("trust.set", { flipByte: "golden" });
    edit = (a) => (a.attestation.cpu_tee.kind = "tdx");
    expect(await verify()).toMatch(/^golden_digests_mismatch: /);
  });

  test.each([
    ["the native check refusing the report", () => ({ ok: false, error: "vcek chain invalid" }), "attestation_failed: Local SNP quote verify failed: vcek chain invalid"],
    ["the native check verifying another report", (args: Record<string, unknown>) => ({ ...readReportFields(String(args.quoteB64)), reportDataHex: "00".repeat(64) }), "attestation_failed: Local SNP quote verify failed: local_snp_report_mismatch"],
  ] as [string, (args: Record<string, unknown>) => Record<string, unknown>, string][])("%s", async (_n, answer, want) => {
    h.snpAnswers.push(answer);
    expect(await verify()).toBe(want);
  });

  test("the record keeps the reply's build, policy and CPU kind; without a policy the manifest's is used", async () => {
    const record = await verifyGatewayPlatformTrust({ gatewayBaseUrl: base(), retryOnUnpublished: false });
    const facts = h.world.facts.trust;
    expect(record).toMatchObject({ gatewayBinarySha256: facts.gatewayBinarySha256, cpuKind: "sev-snp", gatewayReleaseSource: "active" });
    let reply: Record<string, any> = {};
    edit = (a) => (reply = structuredClone(a));
    const seen = await verifyGatewayPlatformTrust({ gatewayBaseUrl: base(), retryOnUnpublished: false });
    expect([seen.buildVersion, seen.gatewayBinarySha256, seen.policyId, seen.cpuKind]).toEqual([reply.build.version, reply.build.binary_sha256, reply.policy_id, "sev-snp"]);
    expect(record.verifiedAt).toBeGreaterThan(0);
    edit = (a) => (a.policy_id = "velmora-other-policy");
    expect((await verifyGatewayPlatformTrust({ gatewayBaseUrl: base(), retryOnUnpublished: false })).policyId).toBe("velmora-other-policy");
    edit = (a) => (a.policy_id = "  ");
    const fallback = await verifyGatewayPlatformTrust({ gatewayBaseUrl: base(), retryOnUnpublished: false });
    expect(fallback.policyId).not.toBe("");
    expect(fallback.policyId).not.toBe("velmora-other-policy");
  });

  test("a verified platform is logged as a security event with its facts", async () => {
    const record = await verifyGatewayPlatformTrust({ gatewayBaseUrl: base(), retryOnUnpublished: false });
    const entry = lines.find((l) => l[1] === "security.platform_trust_verified");
    expect(entry?.[0]).toBe("info");
    expect(JSON.parse(entry![2]!)).toEqual({
      gatewayId: record.gatewayId,
      policyId: record.policyId,
      buildVersion: record.buildVersion,
      cpuKind: record.cpuKind,
      goldenVersion: record.goldenVersion,
      gatewayReleaseSource: record.gatewayReleaseSource,
    });
  });

  test("the quote the native side is given is the reply's own", async () => {
    let seen = "";
    h.snpAnswers.push((args) => {
      seen = String(args.quoteB64);
      return readReportFields(seen);
    });
    let quote = "";
    edit = (a) => (quote = String(a.attestation.cpu_tee.quote));
    expect(await verify()).toBe("ok");
    expect(seen).toBe(quote);
    expect(decodeBase64Flexible(seen)).not.toBeNull();
  });
});
