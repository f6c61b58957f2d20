// Both REPORT_DATA bindings against frozen vectors made by the engine-side code of the fake
// world (tests/fakes/gateway/make-vectors.mjs), and the epoch-evidence checks on top of them.
import { afterEach, describe, expect, test } from "vitest";
import vectors from "./testdata/report-data-vectors.json";
import { decodeBase64Flexible, encodeBase64Url, hexOrNull, toHex } from "./bytes";
import {
  buildSignatureEvidence,
  challengeCanonicalLaunchDigest,
  challengeReportData,
  checkAttestationMeasurements,
  epochBindingDigest,
  launchDigestFromSnpQuote,
  localReportDisagreement,
  measurementFromSnpReport,
  runEngineChallenge,
  snpReportFromQuote,
  vcekOf,
  verifyEpochEvidence,
  verifySnpQuoteLocally,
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


describe("the epoch's validity window at its edges", () => {
  const nb = Date.parse(vectors.epochBinding[0]!.epoch.not_before);
  const na = Date.parse(vectors.epochBinding[0]!.epoch.not_after);
  test.each([
    ["five minutes before the start", nb - 300_000, "ok"],
    ["five minutes and 1 ms before the start", nb - 300_001, "epoch_expired"],
    ["five minutes after the end", na + 300_000, "ok"],
    ["five minutes and 1 ms after the end", na + 300_001, "epoch_expired"],
  ])("%s", async (_n, now, expected) => {
    const r = await verifyEpochEvidence(bundleFor(), now);
    expect(r.ok ? "ok" : r.reason).toBe(expected);
  });
  test.each([
    ["a start that does not parse", (b: EvidenceBundle, q: Record<string, unknown>) => (b.not_before = epochOf(q).not_before = "soon")],
    ["an end that does not parse", (b: EvidenceBundle, q: Record<string, unknown>) => (b.not_after = epochOf(q).not_after = "later")],
    ["no start", (b: EvidenceBundle, q: Record<string, unknown>) => (delete b.not_before, delete epochOf(q).not_before)],
    ["no end", (b: EvidenceBundle, q: Record<string, unknown>) => (delete b.not_after, delete epochOf(q).not_after)],
  ])("%s is expired", async (_n, edit) => {
    const r = await verifyEpochEvidence(bundleFor(edit), NOW);
    expect(r.ok ? "ok" : r.reason).toBe("epoch_expired");
  });
  test.each([
    ["no quote", (b: EvidenceBundle) => delete b.attestation!.cpu_tee],
    ["no attestation", (b: EvidenceBundle) => delete b.attestation],
  ])("%s: epoch evidence is required", async (_n, edit) => {
    const b = bundleFor();
    edit(b);
    const r = await verifyEpochEvidence(b, NOW);
    expect(r.ok ? "ok" : r.reason).toBe("epoch_evidence_required");
  });
  test.each([
    ["no hybrid keys in the bundle", (b: EvidenceBundle) => delete b.hybrid, "epoch_evidence_mlkem_mismatch"],
    ["a wrapper without REPORT_DATA", (_b: EvidenceBundle, q: Record<string, unknown>) => delete q.report_data_b64, "epoch_evidence_report_data_mismatch"],
    ["a wrapper whose REPORT_DATA is not text", (_b: EvidenceBundle, q: Record<string, unknown>) => (q.report_data_b64 = 5), "epoch_evidence_report_data_mismatch"],
    ["a wrapper without a report", (_b: EvidenceBundle, q: Record<string, unknown>) => delete q.report_b64, "epoch_evidence_report_unreadable"],
    ["a report that is not text", (_b: EvidenceBundle, q: Record<string, unknown>) => (q.report_b64 = 5), "epoch_evidence_report_unreadable"],
    ["a report that is not base64", (_b: EvidenceBundle, q: Record<string, unknown>) => (q.report_b64 = "*"), "epoch_evidence_report_unreadable"],
  ] as [string, (b: EvidenceBundle, q: Record<string, unknown>) => void, string][])("%s", async (_n, edit, expected) => {
    const r = await verifyEpochEvidence(bundleFor(edit), NOW);
    expect(r.ok ? "ok" : r.reason).toBe(expected);
  });
  test("a pass names the epoch evidence", async () => {
    expect(await verifyEpochEvidence(bundleFor(), NOW)).toEqual({ ok: true, via: "epoch_evidence" });
  });
  test("each text of the binding counts, the claimed hashes in any letter case", async () => {
    const v = vectors.epochBinding[0]!;
    const base = toHex(await epochBindingDigest(v.epoch, v.claims as never));
    const claims = v.claims as Record<string, unknown>;
    const upper = {
      ...claims,
      tls_client_cert_sha256: String(claims.tls_client_cert_sha256 ?? "").toUpperCase(),
      engine: { binary_sha256: String((claims.engine as { binary_sha256?: string })?.binary_sha256 ?? "").toUpperCase() },
      vllm: { binary_sha256: String((claims.vllm as { binary_sha256?: string })?.binary_sha256 ?? "").toUpperCase() },
    };
    expect(toHex(await epochBindingDigest(v.epoch, upper as never))).toBe(base);
    for (const k of ["engine_id", "epoch_id", "not_before", "not_after", "mlkem_encapsulation_key", "x25519_public", "usage_signing_public"] as const) {
      expect(toHex(await epochBindingDigest({ ...v.epoch, [k]: "x" }, v.claims as never)), k).not.toBe(base);
    }
    for (const over of [{ tls_client_cert_sha256: "ab" }, { engine: { binary_sha256: "ab" } }, { vllm: { binary_sha256: "ab" } }, { issued_at: "x" }]) {
      expect(toHex(await epochBindingDigest(v.epoch, { ...claims, ...over } as never)), JSON.stringify(over)).not.toBe(base);
    }
    expect(toHex(await epochBindingDigest(v.epoch, v.claims as never, "n"))).not.toBe(base);
    // Missing claims are empty texts.
    expect(toHex(await epochBindingDigest(v.epoch, undefined))).toBe(toHex(await epochBindingDigest(v.epoch, {} as never)));
  });
  test("without the page's cryptography the binding cannot be computed", async () => {
    configureTrustPorts({ subtle: () => null });
    try {
      await expect(epochBindingDigest(vectors.epochBinding[0]!.epoch, undefined)).rejects.toThrow("webcrypto_unavailable");
    } finally {
      resetTrustPorts();
    }
  });
});

describe("the launch digest and the report in a quote", () => {
  const quoteOf = (report: Uint8Array | null, extra: Record<string, unknown> = {}) =>
    encodeBase64Url(new TextEncoder().encode(JSON.stringify({ v: 2, kind: "sev-snp", ...(report ? { report_b64: encodeBase64Url(report) } : {}), ...extra })));
  const measured = (len: number) => {
    const r = new Uint8Array(len);
    for (let i = 144; i < Math.min(len, 192); i++) r[i] = i;
    return r;
  };
  test.each([
    ["a report of 192 bytes", measured(192), true],
    ["a report of 191 bytes", measured(191), false],
    ["a report of 1184 bytes", measured(1184), true],
  ])("%s", async (_n, report, readable) => {
    expect(snpReportFromQuote(quoteOf(report))).toEqual(report);
    const m = measurementFromSnpReport(report);
    expect(m === null ? null : toHex(m)).toBe(readable ? toHex(report.slice(144, 192)) : null);
    const want = readable ? await challengeCanonicalLaunchDigest(toHex(report.slice(144, 192))) : null;
    expect(await launchDigestFromSnpQuote(quoteOf(report))).toBe(want);
  });
  test.each([
    ["no report", quoteOf(null)],
    ["a report that is not text", quoteOf(null, { report_b64: 7 })],
    ["a quote of another kind", quoteOf(null, { kind: "tdx", report_b64: encodeBase64Url(measured(192)) })],
    ["no quote", undefined],
  ])("%s gives no report and no launch digest", async (_n, quote) => {
    expect(snpReportFromQuote(quote)).toBeNull();
    expect(await launchDigestFromSnpQuote(quote)).toBeNull();
  });
  test("the canonical launch digest is SHA-256 of the trimmed, lower-case hex", async () => {
    const hexText = "AB".repeat(48);
    const want = toHex(new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode("ab".repeat(48)))));
    expect(await challengeCanonicalLaunchDigest(` ${hexText} `)).toBe(want);
  });
});

describe("measurement checks, each input on its own", () => {
  const gpu = (env: object) => encodeBase64Url(new TextEncoder().encode(JSON.stringify(env)));
  const good = { v: 1, kind: "nv-cc", collected_at: "2026-12-18T11:00:00Z", cc_mode: { enabled: true } };
  const att = (over: { cpu?: object; gpu?: object; env?: object | string; engine?: object } = {}) =>
    ({
      engine: { binary_sha256: "aa".repeat(32), ...over.engine },
      cpu_tee: { verdict: "pass", ...over.cpu },
      gpu_tee: { verdict: "pass", evidence: typeof over.env === "string" ? over.env : gpu(over.env ?? good), ...over.gpu },
    }) as never;
  const policy = { allowedEngineBinarySha256: new Set(["aa".repeat(32)]), maxQuoteAgeMs: 3_600_000 };
  const check = (a: never, issued = "", opts: { skipGpuVerification?: boolean } = {}, expected = " AA".repeat(1) + "aa".repeat(31)) => {
    const r = checkAttestationMeasurements(a, policy, { engineBinarySha256: expected, quoteIssuedAt: issued }, NOW, opts);
    return r.ok ? "ok" : r.reason;
  };
  test.each([
    ["all good", att(), "ok"],
    ["the CPU verdict not pass", att({ cpu: { verdict: "fail" } }), "verdict_not_pass"],
    ["the GPU verdict not pass", att({ gpu: { verdict: "fail" } }), "verdict_not_pass"],
    ["no CPU evidence", { engine: { binary_sha256: "aa".repeat(32) }, gpu_tee: { verdict: "pass", evidence: gpu(good) } } as never, "verdict_not_pass"],
    ["no GPU evidence", { engine: { binary_sha256: "aa".repeat(32) }, cpu_tee: { verdict: "pass" } } as never, "verdict_not_pass"],
    ["no attestation", undefined as never, "engine_hash_bundle_mismatch"],
    ["no engine in it", { cpu_tee: { verdict: "pass" } } as never, "engine_hash_bundle_mismatch"],
    ["GPU evidence left empty", att({ env: "" }), "invalid_gpu_evidence"],
    ["GPU evidence of version 2", att({ env: { ...good, v: 2 } }), "invalid_gpu_evidence"],
    ["GPU evidence of another kind", att({ env: { ...good, kind: "amd-cc" } }), "invalid_gpu_evidence"],
    ["GPU evidence without its collection time", att({ env: { ...good, collected_at: " " } }), "invalid_gpu_evidence"],
    ["GPU evidence that is a list", att({ env: gpu([good]) }), "invalid_gpu_evidence"],
    ["GPU evidence without a CC mode", att({ env: { ...good, cc_mode: undefined } }), "gpu_cc_mode_off"],
    ["a CC mode that is only truthy", att({ env: { ...good, cc_mode: { enabled: 1 } } }), "gpu_cc_mode_off"],
    ["not applicable only when true", att({ env: { ...good, not_applicable: "yes", cc_mode: undefined } }), "gpu_cc_mode_off"],
  ])("%s: %s", (_n, a, expected) => {
    expect(check(a)).toBe(expected);
  });
  test("the GPU checks are skipped when asked, the verdicts still count", () => {
    expect(check(att({ env: "" }), "", { skipGpuVerification: true })).toBe("ok");
    expect(check(att({ env: { ...good, source: "mock" } }), "", { skipGpuVerification: true })).toBe("ok");
    expect(check(att({ gpu: { verdict: "fail" } }), "", { skipGpuVerification: true })).toBe("verdict_not_pass");
  });
  test.each([
    ["an issue time that does not parse", "yesterday", "quote_stale"],
    ["an issue time of blanks", "  ", "ok"],
    ["issued at the policy's age limit", new Date(NOW - 3_600_000).toISOString(), "ok"],
    ["issued 1 ms past it", new Date(NOW - 3_600_001).toISOString(), "quote_stale"],
  ])("%s", (_n, issued, expected) => {
    expect(check(att(), issued)).toBe(expected);
  });
});

describe("the local SEV-SNP check through the native command", () => {
  afterEach(() => resetTrustPorts());
  const run = async (answer: () => Promise<unknown>, args: { quoteB64?: string; vcekDerB64?: string; rejectDebug?: boolean } = {}) => {
    const calls: unknown[] = [];
    configureTrustPorts({
      invoke: async (cmd, a) => {
        calls.push([cmd, a]);
        return answer();
      },
    });
    const r = await verifySnpQuoteLocally({ quoteB64: "cXVvdGU", vcekDerB64: "dmNlaw", ...args });
    return { r, calls };
  };
  test("a verified report gives its fields, debug guests refused unless told otherwise", async () => {
    const { r, calls } = await run(async () => ({ ok: true, productName: "Genoa", launchMeasurementHex: "aa", reportDataHex: "bb", chipIdHex: "cc", policyDebug: true, guestSvn: 3 }));
    expect(r).toEqual({ status: "verified", productName: "Genoa", launchMeasurementHex: "aa", reportDataHex: "bb", chipIdHex: "cc", policyDebug: true, guestSvn: 3 });
    expect(calls).toEqual([["desktop_verify_snp_with_collateral", { quoteB64: "cXVvdGU", vcekDerB64: "dmNlaw", rejectDebug: true }]]);
    expect((await run(async () => ({ ok: true }), { rejectDebug: false })).calls[0]).toEqual([
      "desktop_verify_snp_with_collateral",
      { quoteB64: "cXVvdGU", vcekDerB64: "dmNlaw", rejectDebug: false },
    ]);
  });
  test("missing fields of a verified report are empty, a debug flag that is not true is false, a guest SVN that is not a number is 0", async () => {
    const { r } = await run(async () => ({ ok: true, policyDebug: "true", guestSvn: "3" }));
    expect(r).toEqual({ status: "verified", productName: "", launchMeasurementHex: "", reportDataHex: "", chipIdHex: "", policyDebug: false, guestSvn: 0 });
  });
  test.each([
    ["a refusal with its error", async () => ({ ok: false, error: " vcek_chain_invalid " }), { status: "failed", error: "vcek_chain_invalid" }],
    ["a refusal without an error", async () => ({ ok: false }), { status: "failed", error: "snp_collateral_verify_failed" }],
    ["an ok that is only truthy", async () => ({ ok: 1 }), { status: "failed", error: "snp_collateral_verify_failed" }],
    ["no answer", async () => null, { status: "failed", error: "snp_collateral_verify_failed" }],
    ["a failing command", async () => Promise.reject(new Error("desktop bridge unavailable")), { status: "failed", error: "desktop bridge unavailable" }],
    ["a command failing with text", async () => Promise.reject("no such command"), { status: "failed", error: "no such command" }],
  ] as [string, () => Promise<unknown>, unknown][])("%s", async (_n, answer, want) => {
    expect((await run(answer)).r).toEqual(want);
  });
  test.each([
    ["no quote", { quoteB64: " " }],
    ["no VCEK", { vcekDerB64: "" }],
  ])("%s: unavailable, and the native side is not asked", async (_n, args) => {
    const { r, calls } = await run(async () => ({ ok: true }), args);
    expect(r).toEqual({ status: "unavailable", reason: "missing_quote_or_vcek" });
    expect(calls).toEqual([]);
  });
  test.each([
    [{ endorsement: { vcek_der_b64: " dmNlaw " } }, "dmNlaw"],
    [{ endorsement: { vcek_der_b64: "  " } }, null],
    [{ endorsement: {} }, null],
    [{}, null],
    [undefined, null],
  ])("the VCEK of %j is %j", (tee, want) => {
    expect(vcekOf(tee as never)).toBe(want);
  });
  test("the report read here must reach MEASUREMENT; a quote may also be the bare report", () => {
    const rd = new Uint8Array(64).fill(7);
    const m = new Uint8Array(48).fill(9);
    const report = new Uint8Array(192);
    report.set(rd, 80);
    report.set(m, 144);
    const verified = { status: "verified" as const, productName: "", launchMeasurementHex: toHex(m), reportDataHex: toHex(rd), chipIdHex: "", policyDebug: false, guestSvn: 0 };
    expect(localReportDisagreement(wrapped(report, rd), verified)).toBeNull();
    expect(localReportDisagreement(` ${encodeBase64Url(report)} `, verified)).toBeNull();
    expect(localReportDisagreement(wrapped(report.slice(0, 191), rd), verified)).toBe("local_snp_report_mismatch");
    // A short report is refused even when the native side's answers match what can be read of it.
    for (const len of [191, 150, 100]) {
      const short = report.slice(0, len);
      const partial = { ...verified, reportDataHex: toHex(short.subarray(80, 144)), launchMeasurementHex: toHex(short.subarray(144, 192)) };
      expect(localReportDisagreement(wrapped(short, rd), partial), `${len} bytes`).toBe("local_snp_report_mismatch");
    }
    expect(localReportDisagreement(encodeBase64Url(new TextEncoder().encode(JSON.stringify({ report_b64: 5 }))), verified)).toBe("local_snp_report_mismatch");
    expect(localReportDisagreement(undefined, verified)).toBe("local_snp_report_mismatch");
    expect(localReportDisagreement("*", verified)).toBe("local_snp_report_mismatch");
  });
});

describe("the evidence rows", () => {
  const gpu = (env: object) => encodeBase64Url(new TextEncoder().encode(JSON.stringify(env)));
  const good = { v: 1, kind: "nv-cc", collected_at: "2026-12-18T11:00:00Z", cc_mode: { enabled: true } };
  const bundle = (evidence: string | undefined): EvidenceBundle =>
    ({
      gateway_cached_at: "2026-12-18T11:59:00Z",
      attestation: { cpu_tee: { kind: "sev-snp", policy_id: "p-1" }, gpu_tee: { kind: "nvidia-h100", evidence } },
    }) as EvidenceBundle;
  test("the CPU, GPU and binding rows with the bundle's kinds", () => {
    const e = buildSignatureEvidence(bundle(gpu({ ...good, source: "nvattest", measurements: { driver_version: " 550.1 ", vbios_version: "96.0", architecture: "HOPPER" } })), "Genoa");
    expect(e).toEqual({
      mode: "production",
      cpuKind: "sev-snp",
      gpuKind: "nvidia-h100",
      cpuPolicyId: "p-1",
      quoteIssuedAt: "2026-12-18T11:59:00Z",
      signatures: [
        {
          signer: "amd",
          status: "verified",
          algorithm: "SEV-SNP report — AMD ARK/ASK/VCEK chain (local)",
          detail: "Local AMD ARK/ASK/VCEK chain verify (Genoa) — client-supplied collateral; no gateway verdict.",
        },
        {
          signer: "nvidia",
          status: "pending_production",
          algorithm: "NVIDIA Confidential Compute (nvattest)",
          detail: "CC mode ON · driver 550.1 · VBIOS 96.0 · HOPPER · nvattest + RIM verified on gateway · gateway-asserted (local GPU verify pending).",
        },
        {
          signer: "engine",
          status: "verified",
          algorithm: "SEV-SNP REPORT_DATA — velmora-sev-snp-bind-v2",
          detail: "This epoch's keys are bound into the attestation report fields the client parsed (quote crypto still pending — RB-02).",
        },
      ],
    });
  });
  test.each([
    ["no measurements and another source", gpu({ ...good, source: "gateway" }), "CC mode ON · gateway-asserted (local GPU verify pending)."],
    ["only the architecture", gpu({ ...good, measurements: { architecture: "HOPPER", driver_version: " " } }), "CC mode ON · HOPPER · gateway-asserted (local GPU verify pending)."],
    ["only the VBIOS", gpu({ ...good, measurements: { vbios_version: "96.0" } }), "CC mode ON · VBIOS 96.0 · gateway-asserted (local GPU verify pending)."],
    ["no evidence", undefined, "CC mode ON · gateway-asserted (local GPU verify pending)."],
  ])("the GPU row with %s", (_n, evidence, detail) => {
    expect(buildSignatureEvidence(bundle(evidence), "Genoa").signatures[1]).toMatchObject({ status: "pending_production", detail });
  });
  test("a role without a GPU is marked not applicable", () => {
    expect(buildSignatureEvidence(bundle(gpu({ ...good, not_applicable: true })), "Genoa").signatures[1]).toEqual({
      signer: "nvidia",
      status: "verified",
      algorithm: "NVIDIA Confidential Compute — not applicable",
      detail: "No GPU in this role (CPU-only gateway platform attestation).",
    });
  });
  test("a bundle without attestation, or with an empty one, has no kinds", () => {
    for (const b of [{}, { attestation: {} }] as EvidenceBundle[]) {
      const e = buildSignatureEvidence(b, "Milan");
      expect([e.cpuKind, e.gpuKind, e.cpuPolicyId, e.signatures.length]).toEqual([undefined, undefined, undefined, 3]);
    }
  });
});

describe("the live challenge, input by input", () => {
  afterEach(() => resetTrustPorts());
  const v = vectors.challenge[0]!;
  const nonce = hex(v.nonceHex);
  const gpuBytes = new TextEncoder().encode("gpu evidence");
  const gpuDigest = async () => new Uint8Array(await crypto.subtle.digest("SHA-256", gpuBytes));
  interface Setup {
    answer?: (a: Record<string, unknown>) => void;
    status?: number;
    text?: string;
    args?: { epochId?: string; requireLocalQuote?: boolean };
    withGpu?: boolean;
    local?: () => Promise<unknown>;
    now?: number;
    token?: string;
  }
  async function challenge(s: Setup = {}): Promise<{ outcome: string; message: string; request: { url: string; init: RequestInit } | null; native: number }> {
    const g = s.withGpu ? await gpuDigest() : new Uint8Array(32);
    const expected = await challengeReportData({ nonce, engine: v.engine as never, epoch: v.epoch, gpuEvidenceDigest: g });
    const report = reportWith(expected);
    const answer: Record<string, unknown> = {
      challenge_nonce_b64: encodeBase64Url(nonce),
      schema_version: 1,
      report_data_version: 1,
      epoch: { ...v.epoch },
      engine: v.engine,
      cpu: { quote_b64: wrapped(report, expected) },
      ...(s.withGpu ? { gpu: { evidence_b64: encodeBase64Url(gpuBytes), evidence_sha256: toHex(g).toUpperCase(), collected_at: new Date(NOW - 60_000).toISOString() } } : {}),
    };
    s.answer?.(answer);
    let request: { url: string; init: RequestInit } | null = null;
    let native = 0;
    configureTrustPorts({
      now: () => s.now ?? NOW,
      randomBytes: () => nonce.slice(),
      accessToken: async () => s.token ?? "",
      invoke: async () => {
        native++;
        return s.local ? s.local() : { ok: true, reportDataHex: toHex(expected), launchMeasurementHex: toHex(report.subarray(144, 192)) };
      },
      fetch: (async (url: string, init: RequestInit) => {
        request = { url, init };
        return new Response(s.text ?? JSON.stringify(answer), { status: s.status ?? 200 });
      }) as typeof fetch,
    });
    try {
      await runEngineChallenge({ gatewayBaseUrl: "https://gw.test/", engineId: "velmora engine/a", requireLocalQuote: false, ...s.args });
      return { outcome: "ok", message: "", request, native };
    } catch (e) {
      return { outcome: (e as { reason?: string }).reason ?? String(e), message: (e as Error).message, request, native };
    }
  }

  test("the request: the engine's challenge address, the nonce, the epoch when asked, the token when signed in", async () => {
    const plain = await challenge();
    expect(plain.outcome).toBe("ok");
    expect(plain.request!.url).toBe("https://gw.test/v1/vrim/engines/velmora%20engine%2Fa/challenge");
    expect(plain.request!.init).toMatchObject({ method: "POST", credentials: "include", headers: { Accept: "application/json", "Content-Type": "application/json" } });
    expect("Authorization" in (plain.request!.init.headers as Record<string, string>)).toBe(false);
    expect(JSON.parse(plain.request!.init.body as string)).toEqual({ nonce_b64: encodeBase64Url(nonce) });
    const signedIn = await challenge({ token: "tok", args: { epochId: v.epoch.epoch_id } });
    expect(signedIn.outcome).toBe("ok");
    expect((signedIn.request!.init.headers as Record<string, string>).Authorization).toBe("Bearer tok");
    expect(JSON.parse(signedIn.request!.init.body as string)).toEqual({ nonce_b64: encodeBase64Url(nonce), epoch_id: v.epoch.epoch_id });
  });

  test.each([
    ["HTTP 500", { status: 500, text: "x".repeat(300) }, "challenge_http_failed", `challenge HTTP 500: ${"x".repeat(200)}`],
    ["HTTP 299 is an answer", { status: 299 }, "ok", ""],
    ["HTTP 300", { status: 300, text: "moved" }, "challenge_http_failed", "challenge HTTP 300: moved"],
    ["another nonce echoed", { answer: (a: Record<string, unknown>) => (a.challenge_nonce_b64 = encodeBase64Url(new Uint8Array(32))) }, "challenge_nonce_mismatch", "challenge_nonce_mismatch"],
    ["schema version 2", { answer: (a: Record<string, unknown>) => (a.schema_version = 2) }, "unsupported_challenge_schema", "unsupported_challenge_schema"],
    ["REPORT_DATA version 2", { answer: (a: Record<string, unknown>) => (a.report_data_version = 2) }, "unsupported_challenge_schema", "unsupported_challenge_schema"],
    ["another epoch than asked", { args: { epochId: "epoch-other" } }, "epoch_mismatch", "epoch_mismatch"],
    ["no epoch in a reply to an epoch asked for", { args: { epochId: "epoch-other" }, answer: (a: Record<string, unknown>) => delete a.epoch }, "epoch_mismatch", "epoch_mismatch"],
    [
      "a wrapper whose REPORT_DATA is not text",
      { answer: (a: Record<string, unknown>) => ((a.cpu as Record<string, string>).quote_b64 = encodeBase64Url(new TextEncoder().encode(JSON.stringify({ report_b64: "AAAA", report_data_b64: 5 })))) },
      "report_data_mismatch",
      "report_data_mismatch",
    ],
    [
      "a wrapper whose report is not text",
      { answer: (a: Record<string, unknown>) => ((a.cpu as Record<string, string>).quote_b64 = encodeBase64Url(new TextEncoder().encode(JSON.stringify({ report_b64: 5, report_data_b64: "AAAA" })))) },
      "report_data_mismatch",
      "report_data_mismatch",
    ],
    ["a quote that is not a wrapper", { answer: (a: Record<string, unknown>) => ((a.cpu as Record<string, string>).quote_b64 = "*") }, "report_data_mismatch", "report_data_mismatch"],
    ["no quote", { answer: (a: Record<string, unknown>) => delete a.cpu }, "report_data_mismatch", "report_data_mismatch"],
  ] as [string, Setup, string, string][])("%s: %s", async (_n, s, outcome, message) => {
    const r = await challenge(s);
    expect([r.outcome, r.message]).toEqual([outcome, message]);
  });

  test("HTTP 199 is no answer", async () => {
    configureTrustPorts({ randomBytes: () => nonce.slice(), accessToken: async () => "", fetch: (async () => ({ status: 199, text: async () => "early" })) as unknown as typeof fetch });
    const e = await runEngineChallenge({ engineId: "e", requireLocalQuote: false }).catch((x: unknown) => x);
    expect([(e as { reason?: string }).reason, (e as Error).message]).toEqual(["challenge_http_failed", "challenge HTTP 199: early"]);
  });

  test("a wrapper whose report stops before the end of REPORT_DATA is refused", async () => {
    const r = await challenge({
      answer: (a) => {
        const q = JSON.parse(new TextDecoder().decode(decodeBase64Flexible((a.cpu as { quote_b64: string }).quote_b64)!)) as { report_b64: string; report_data_b64: string };
        const report = decodeBase64Flexible(q.report_b64)!;
        (a.cpu as Record<string, string>).quote_b64 = wrapped(report.slice(0, 143), decodeBase64Flexible(q.report_data_b64)!);
      },
    });
    expect(r.outcome).toBe("report_data_mismatch");
  });

  test.each([
    ["GPU evidence whose digest matches, in capitals", {}, "ok"],
    ["GPU evidence without a claimed digest", { answer: (a: Record<string, unknown>) => delete (a.gpu as Record<string, string>).evidence_sha256 }, "ok"],
    ["GPU evidence with another claimed digest", { answer: (a: Record<string, unknown>) => ((a.gpu as Record<string, string>).evidence_sha256 = "00".repeat(32)) }, "gpu_evidence_hash_mismatch"],
    ["GPU evidence collected 24 hours ago", { now: NOW - 60_000 + 86_400_000 }, "ok"],
    ["GPU evidence collected 24 hours and 1 ms ago", { now: NOW - 60_000 + 86_400_001 }, "gpu_evidence_stale"],
    ["GPU evidence with a collection time that does not parse", { answer: (a: Record<string, unknown>) => ((a.gpu as Record<string, string>).collected_at = "soon"), now: NOW + 10 * 86_400_000 }, "ok"],
  ] as [string, Setup, string][])("%s: %s", async (_n, s, outcome) => {
    expect((await challenge({ withGpu: true, ...s })).outcome).toBe(outcome);
  });

  test("GPU evidence that was left out of the binding is refused", async () => {
    const r = await challenge({ answer: (a) => (a.gpu = { evidence_b64: encodeBase64Url(gpuBytes) }) });
    expect(r.outcome).toBe("report_data_mismatch");
  });

  const withVcek = (a: Record<string, unknown>) => ((a.cpu as Record<string, unknown>).endorsement = { vcek_der_b64: "dmNlaw" });
  test.each([
    ["no VCEK, local check not required", {}, "ok", 0],
    ["no VCEK, local check required", { args: { requireLocalQuote: true } }, "endorsement_missing", 0],
    ["a VCEK and a verified report", { answer: withVcek, args: { requireLocalQuote: true } }, "ok", 1],
    ["a VCEK and a refused report", { answer: withVcek, local: async () => ({ ok: false, error: "chain" }) }, "local_snp_verify_failed: chain", 1],
    ["a VCEK and a verified report that is another one", { answer: withVcek, local: async () => ({ ok: true, reportDataHex: "00", launchMeasurementHex: "00" }) }, "local_snp_verify_failed: local_snp_report_mismatch", 1],
  ] as [string, Setup, string, number][])("%s: %s", async (_n, s, outcome, native) => {
    const r = await challenge(s);
    expect([r.outcome === "ok" ? "ok" : r.message === r.outcome ? r.outcome : `${r.outcome}: ${r.message}`, r.native]).toEqual([outcome, native]);
  });

  test("without randomness no challenge is sent", async () => {
    configureTrustPorts({ randomBytes: () => null, fetch: (async () => Promise.reject(new Error("sent"))) as typeof fetch });
    await expect(runEngineChallenge({ engineId: "e", requireLocalQuote: false })).rejects.toThrow("webcrypto_unavailable");
  });

  test.each([
    ["an enclave measurement", { kind: "mrenclave", mrenclave: "11".repeat(32) }, null],
    ["an enclave measurement of 31 bytes", { kind: "mrenclave", mrenclave: "11".repeat(31) }, "invalid_hex32"],
    ["a launch digest that is not hex", { launch_digest: "zz".repeat(32), image_digest: "22".repeat(32) }, "invalid_hex32"],
    ["an image digest of 33 bytes", { launch_digest: "11".repeat(32), image_digest: "22".repeat(33) }, "invalid_hex32"],
    ["a launch digest only", { launch_digest: "11".repeat(32) }, "invalid_measurement"],
    ["no measurement", undefined, "invalid_measurement"],
  ])("REPORT_DATA of %s", async (_n, measurement, error) => {
    const p = challengeReportData({ nonce, engine: { ...v.engine, measurement } as never, epoch: v.epoch, gpuEvidenceDigest: new Uint8Array(32) });
    if (error) await expect(p).rejects.toThrow(error);
    else expect((await p).subarray(32)).toEqual(new Uint8Array(32));
  });
  test("the two measurement forms and the policy hash each change REPORT_DATA", async () => {
    const rd = (engine: object) => challengeReportData({ nonce, engine: { ...v.engine, ...engine } as never, epoch: v.epoch, gpuEvidenceDigest: new Uint8Array(32) }).then(toHex);
    const launch = await rd({ measurement: { launch_digest: "11".repeat(32), image_digest: "22".repeat(32) } });
    expect(await rd({ measurement: { kind: "mrenclave", mrenclave: "11".repeat(32), launch_digest: "11".repeat(32), image_digest: "22".repeat(32) } })).not.toBe(launch);
    expect(await rd({ measurement: { kind: "other", mrenclave: "11".repeat(32), launch_digest: "11".repeat(32), image_digest: "22".repeat(32) } })).toBe(launch);
    expect(await rd({ measurement: { launch_digest: "11".repeat(32), image_digest: "22".repeat(32) }, policy_hash: "00".repeat(32) })).not.toBe(launch);
    await expect(rd({ policy_hash: "00" })).rejects.toThrow("invalid_hex32");
  });
});
