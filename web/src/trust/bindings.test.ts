// Both REPORT_DATA bindings against frozen vectors made by the engine-side code of the fake
// world (tests/fakes/gateway/make-vectors.mjs), and the epoch-evidence checks on top of them.
import { afterEach, describe, expect, test } from "vitest";
import vectors from "./testdata/report-data-vectors.json";
import { encodeBase64Url, hexOrNull, toHex } from "./bytes";
import {
  challengeReportData,
  checkAttestationMeasurements,
  epochBindingDigest,
  localReportDisagreement,
  runEngineChallenge,
  verifyEpochEvidence,
  type EvidenceBundle,
} from "./epochEvidence";
import { configureTrustPorts, resetTrustPorts } from "./ports";

const hex = (s: string) => hexOrNull(s)!;

describe("frozen REPORT_DATA vectors", () => {
  test.each(vectors.epochBinding)("epoch binding: $name", async (v) => {
    expect(toHex(await epochBindingDigest(v.epoch, v.claims as never))).toBe(v.digestHex);
  });
  test.each(vectors.challenge)("challenge: $name", async (v) => {
    const rd = await challengeReportData({ nonce: hex(v.nonceHex), engine: v.engine as never, epoch: v.epoch, gpuEvidenceDigest: hex(v.gpuEvidenceDigestHex) });
    expect(toHex(rd)).toBe(v.reportDataHex);
  });
  test("a challenge nonce of 31 bytes and a measurement without both digests are refused", async () => {
    const v = vectors.challenge[0]!;
    const args = { engine: v.engine as never, epoch: v.epoch, gpuEvidenceDigest: new Uint8Array(32) };
    await expect(challengeReportData({ ...args, nonce: new Uint8Array(31) })).rejects.toThrow("nonce_must_be_32_bytes");
    await expect(
      challengeReportData({ ...args, nonce: new Uint8Array(32), engine: { ...v.engine, measurement: { kind: "mrenclave", launch_digest: "aa".repeat(32) } } as never }),
    ).rejects.toThrow("invalid_measurement");
  });
});

const epochOf = (q: Record<string, unknown>) => (q.claims as { epoch: Record<string, string> }).epoch;

// A bundle whose quote carries the first vector's epoch and claims, with a report of `len` bytes.
function bundleFor(mutate: (b: EvidenceBundle, q: Record<string, unknown>) => void = () => {}, len = 1184) {
  const v = vectors.epochBinding[0]!;
  const digest = hex(v.digestHex);
  const report = new Uint8Array(len);
  report.set(digest.subarray(0, Math.max(0, Math.min(64, len - 80))), 80);
  const q: Record<string, unknown> = { v: 2, kind: "sev-snp", report_b64: encodeBase64Url(report), report_data_b64: encodeBase64Url(digest), claims: { ...v.claims, epoch: { ...v.epoch } } };
  const b: EvidenceBundle = {
    engine_id: v.epoch.engine_id,
    epoch_id: v.epoch.epoch_id,
    not_before: v.epoch.not_before,
    not_after: v.epoch.not_after,
    hybrid: { kex: "k", mlkem_encapsulation_key: v.epoch.mlkem_encapsulation_key, x25519_public: v.epoch.x25519_public },
    attestation: { cpu_tee: {} },
  };
  mutate(b, q);
  b.attestation!.cpu_tee!.quote = encodeBase64Url(new TextEncoder().encode(JSON.stringify(q)));
  return b;
}
const NOW = Date.parse("2026-12-18T12:00:00Z");

// Every one of the 64 REPORT_DATA bytes is compared: a check that read fewer would pass a row.
const POSITIONS = Array.from({ length: 64 }, (_, i) => i);
const flipped = (b: Uint8Array, i: number) => {
  const c = b.slice();
  c[i] = c[i]! ^ 0x01;
  return c;
};
const wrapped = (report: Uint8Array, rd: Uint8Array) => encodeBase64Url(new TextEncoder().encode(JSON.stringify({ report_b64: encodeBase64Url(report), report_data_b64: encodeBase64Url(rd) })));
const reportWith = (rd: Uint8Array) => {
  const report = new Uint8Array(1184);
  report.set(rd, 80);
  return report;
};

describe("REPORT_DATA compared byte for byte", () => {
  afterEach(() => resetTrustPorts());
  const digest = () => hex(vectors.epochBinding[0]!.digestHex);

  test.each(POSITIONS)("epoch evidence: byte %i differs in the report, then in the wrapper", async (i) => {
    const inReport = bundleFor((_b, q) => (q.report_b64 = encodeBase64Url(reportWith(flipped(digest(), i)))));
    const inWrapper = bundleFor((_b, q) => (q.report_data_b64 = encodeBase64Url(flipped(digest(), i))));
    for (const b of [inReport, inWrapper]) {
      const r = await verifyEpochEvidence(b, NOW);
      expect(r.ok ? "ok" : r.reason).toBe("epoch_evidence_report_data_mismatch");
    }
  });

  // The live challenge against a fake gateway answer made from the first challenge vector.
  async function challengeWith(edit: (expected: Uint8Array) => { report: Uint8Array; rd: Uint8Array }): Promise<string> {
    const v = vectors.challenge[0]!;
    const nonce = hex(v.nonceHex);
    const expected = await challengeReportData({ nonce, engine: v.engine as never, epoch: v.epoch, gpuEvidenceDigest: new Uint8Array(32) });
    const { report, rd } = edit(expected);
    const answer = { challenge_nonce_b64: encodeBase64Url(nonce), schema_version: 1, report_data_version: 1, epoch: v.epoch, engine: v.engine, cpu: { quote_b64: wrapped(report, rd) } };
    configureTrustPorts({ randomBytes: () => nonce.slice(), accessToken: async () => "", fetch: (async () => new Response(JSON.stringify(answer))) as typeof fetch });
    try {
      await runEngineChallenge({ gatewayBaseUrl: "http://127.0.0.1:9", engineId: v.engine.engine_id, requireLocalQuote: false });
      return "ok";
    } catch (e) {
      return (e as { reason?: string }).reason ?? String(e);
    }
  }

  test("the challenge passes with the bound REPORT_DATA", async () => {
    expect(await challengeWith((rd) => ({ report: reportWith(rd), rd }))).toBe("ok");
  });
  test.each(POSITIONS)("the challenge: byte %i differs in the report, then in the wrapper", async (i) => {
    expect(await challengeWith((rd) => ({ report: reportWith(flipped(rd, i)), rd }))).toBe("report_data_mismatch");
    expect(await challengeWith((rd) => ({ report: reportWith(rd), rd: flipped(rd, i) }))).toBe("report_data_mismatch");
  });

  test("the report must be the one the native check verified, in every REPORT_DATA and MEASUREMENT byte", () => {
    const rd = digest();
    const measurement = Uint8Array.from({ length: 48 }, (_, i) => i + 1);
    const report = reportWith(rd);
    report.set(measurement, 144);
    const quote = wrapped(report, rd);
    const verified = (r: Uint8Array, m: Uint8Array) => ({ status: "verified" as const, productName: "Genoa", launchMeasurementHex: toHex(m), reportDataHex: toHex(r), chipIdHex: "", policyDebug: false, guestSvn: 0 });
    expect(localReportDisagreement(quote, verified(rd, measurement))).toBeNull();
    expect(localReportDisagreement(quote, { ...verified(rd, measurement), reportDataHex: toHex(rd).toUpperCase() })).toBeNull();
    for (const i of POSITIONS) expect(localReportDisagreement(quote, verified(flipped(rd, i), measurement)), `REPORT_DATA byte ${i}`).toBe("local_snp_report_mismatch");
    for (let i = 0; i < 48; i++) expect(localReportDisagreement(quote, verified(rd, flipped(measurement, i))), `MEASUREMENT byte ${i}`).toBe("local_snp_report_mismatch");
  });
});

describe("epoch evidence", () => {
  test.each([
    ["the bound evidence", () => bundleFor(), "ok"],
    ["a report of exactly 144 bytes", () => bundleFor(undefined, 144), "ok"],
    ["a report of 143 bytes", () => bundleFor(undefined, 143), "epoch_evidence_report_unreadable"],
    ["a quote without claims", () => bundleFor((_b, q) => delete q.claims), "epoch_evidence_required"],
    ["a quote of version 1", () => bundleFor((_b, q) => (q.v = 1)), "epoch_evidence_required"],
    ["another X25519 key in the bundle", () => bundleFor((b) => (b.hybrid!.x25519_public = "AAAA")), "epoch_evidence_x25519_mismatch"],
    ["the same instant written differently", () => bundleFor((b) => (b.not_before = "2026-12-17T23:00:00Z")), "epoch_evidence_window_mismatch"],
    ["REPORT_DATA of the wrapper only", () => bundleFor((_b, q) => (q.report_b64 = encodeBase64Url(new Uint8Array(1184)))), "epoch_evidence_report_data_mismatch"],
    ["a changed claim", () => bundleFor((_b, q) => ((q.claims as Record<string, unknown>).issued_at = "2026-12-18T00:00:01Z")), "epoch_evidence_report_data_mismatch"],
    ["an empty usage key", () => bundleFor((_b, q) => (((q.claims as { epoch: Record<string, string> }).epoch).usage_signing_public = " ")), "epoch_evidence_usage_key_missing"],
    ["another engine id in the bundle", () => bundleFor((b) => (b.engine_id = "velmora-engine-b")), "epoch_evidence_engine_mismatch"],
    ["another epoch id in the bundle", () => bundleFor((b) => (b.epoch_id = "epoch-other")), "epoch_evidence_epoch_mismatch"],
    ["another end of the window in the bundle", () => bundleFor((b) => (b.not_after = "2026-12-18T23:00:01Z")), "epoch_evidence_window_mismatch"],
    ["a window that ended more than 5 minutes ago", () => bundleFor((b, q) => (b.not_after = epochOf(q).not_after = "2026-12-18T11:54:59Z")), "epoch_expired"],
    // A key missing, or empty, on both sides is no match.
    ["no X25519 key on either side", () => bundleFor((b, q) => (delete b.hybrid!.x25519_public, delete epochOf(q).x25519_public)), "epoch_evidence_x25519_mismatch"],
    ["an empty X25519 key on both sides", () => bundleFor((b, q) => (b.hybrid!.x25519_public = epochOf(q).x25519_public = "")), "epoch_evidence_x25519_mismatch"],
    ["no ML-KEM key on either side", () => bundleFor((b, q) => (delete b.hybrid!.mlkem_encapsulation_key, delete epochOf(q).mlkem_encapsulation_key)), "epoch_evidence_mlkem_mismatch"],
    ["an empty ML-KEM key on both sides", () => bundleFor((b, q) => (b.hybrid!.mlkem_encapsulation_key = epochOf(q).mlkem_encapsulation_key = "")), "epoch_evidence_mlkem_mismatch"],
    ["another ML-KEM key in the bundle", () => bundleFor((b) => (b.hybrid!.mlkem_encapsulation_key = "AAAA")), "epoch_evidence_mlkem_mismatch"],
  ])("%s", async (_name, make, expected) => {
    const r = await verifyEpochEvidence(make(), NOW);
    expect(r.ok ? "ok" : r.reason).toBe(expected);
  });
});

describe("measurement checks", () => {
  const gpu = (env: object) => encodeBase64Url(new TextEncoder().encode(JSON.stringify(env)));
  const good = { v: 1, kind: "nv-cc", collected_at: "2026-12-18T11:00:00Z", source: "nvattest", cc_mode: { enabled: true } };
  const att = (issued: string, env: object | string = good) => ({
    attestation: {
      engine: { binary_sha256: "AA".repeat(32) },
      cpu_tee: { verdict: "pass" },
      gpu_tee: { verdict: "pass", evidence: typeof env === "string" ? env : gpu(env) },
    },
    issued,
  });
  const policy = { allowedEngineBinarySha256: new Set(["aa".repeat(32)]), maxQuoteAgeMs: 86_400_000 };
  test.each([
    ["issued exactly 60 s ahead", att(new Date(NOW + 60_000).toISOString()), "ok"],
    ["issued 60,001 ms ahead", att(new Date(NOW + 60_001).toISOString()), "quote_from_future"],
    ["issued exactly 24 h ago", att(new Date(NOW - 86_400_000).toISOString()), "ok"],
    ["issued 24 h and 1 ms ago", att(new Date(NOW - 86_400_001).toISOString()), "quote_stale"],
    ["no issue time", att(""), "ok"],
    ["GPU evidence that is plain text", att("", encodeBase64Url(new TextEncoder().encode("hello"))), "invalid_gpu_evidence"],
    ["mock GPU evidence", att("", { ...good, source: "mock" }), "invalid_gpu_evidence"],
    ["CC mode off", att("", { ...good, cc_mode: { enabled: false } }), "gpu_cc_mode_off"],
    ["no GPU in the role", att("", { ...good, not_applicable: true, cc_mode: { enabled: false } }), "ok"],
  ])("%s", (_name, c, expected) => {
    const r = checkAttestationMeasurements(c.attestation as never, policy, { engineBinarySha256: "aa".repeat(32), quoteIssuedAt: c.issued }, NOW);
    expect(r.ok ? "ok" : r.reason).toBe(expected);
  });
  test("the expected hash must be the attested one and on the allowlist", () => {
    const c = att("");
    expect(checkAttestationMeasurements(c.attestation as never, policy, { engineBinarySha256: "bb".repeat(32) }, NOW)).toEqual({ ok: false, reason: "engine_hash_bundle_mismatch" });
    expect(checkAttestationMeasurements(c.attestation as never, { ...policy, allowedEngineBinarySha256: new Set() }, { engineBinarySha256: "aa".repeat(32) }, NOW)).toEqual({
      ok: false,
      reason: "engine_hash_not_allowed",
    });
  });
});

