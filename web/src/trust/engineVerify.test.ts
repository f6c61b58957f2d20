// The engine's client-side verification step by step against the fake gateway world: the
// world's bundle with one field changed at a time (each changed field is one the engine's
// evidence does not bind, so the step that reads it is the one that answers), the native SEV-SNP
// answer planted, the GitHub release checks of each component, the record and the security
// events; and the golden pin of an engine with the allowlist given by the test.
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { startTrustHarness, readReportFields, type TrustHarness } from "../test/trustWorld";
import { EngineTrustError } from "./errors";
import { assertEngineGoldenPin, clearEngineTrustBundleCacheForTests, fetchEngineTrustBundle, verifyEngineTrustClient, type EngineTrustBundle } from "./engineTrust";
import { GoldenDigestsUnavailableError, resetGoldenDigestsStateForTests, type GoldenRow, type LoadedGoldenDigests } from "./golden";
import type { PlatformRelease } from "./platformManifest";
import { configureTrustPorts, trustPorts } from "./ports";

let h: TrustHarness;
const ENGINE = "velmora-engine-a";
const base = () => h.world.urls.gateway;
const logs: { message: string; detail?: string }[] = [];
let world: EngineTrustBundle;

beforeAll(async () => {
  h = await startTrustHarness();
  configureTrustPorts({ logDiagnostic: (_level, message, detail) => void logs.push({ message, detail }) });
}, 30_000);
afterAll(async () => h.close());
beforeEach(async () => {
  h.storage.clear();
  h.snpAnswers.length = 0;
  logs.length = 0;
  resetGoldenDigestsStateForTests();
  clearEngineTrustBundleCacheForTests();
  world = await fetchEngineTrustBundle(base(), ENGINE);
});

/** Verifies the world's bundle after `change`, at the world's gateway unless another (or none) is given. */
async function verify(change: (b: EngineTrustBundle) => void = () => {}, ...given: [string | undefined] | []) {
  const gatewayBaseUrl = given.length > 0 ? given[0] : base();
  const b = structuredClone(world);
  change(b);
  try {
    return { outcome: "ok", record: await verifyEngineTrustClient({ bundle: b, gatewayBaseUrl }) };
  } catch (e) {
    if (e instanceof EngineTrustError) return { outcome: `${e.reason}: ${e.message}`, record: null };
    return { outcome: `${(e as Error).name}: ${(e as Error).message}`, record: null };
  }
}

const facts = () => h.world.facts.trust.engines[0];

/** Edits the claims inside the evidence quote (breaking its binding, which a later step checks). */
function editClaims(b: EngineTrustBundle, edit: (claims: Record<string, unknown>) => void, engineHash?: string) {
  const q = JSON.parse(new TextDecoder().decode(Uint8Array.from(atob(b.attestation.cpu_tee!.quote!.replace(/-/g, "+").replace(/_/g, "/")), (c) => c.charCodeAt(0))));
  edit(q.claims);
  b.attestation.cpu_tee!.quote = btoa(JSON.stringify(q));
  if (engineHash !== undefined) b.attestation.engine!.binary_sha256 = engineHash;
}
const gh = () => `${h.world.urls.github}/velmora-test`;
const OTHER = "0123456789abcdef".repeat(4);

describe("each step answers for the field it reads", () => {
  test.each([
    ["an older attested engine version", (b: EngineTrustBundle) => void (b.attestation.engine!.version = "1.4.1"), "engine_version_mismatch: Attestation engine version 1.4.1 does not match manifest release 1.4.2"],
    ["a version of two numbers", (b: EngineTrustBundle) => void (b.attestation.engine!.version = "1.4"), "engine_version_mismatch: Attestation engine version 1.4 does not match manifest release 1.4.2"],
    ["a newer engine version than the release's tag", (b: EngineTrustBundle) => void (b.attestation.engine!.version = "1.4.3"), "engine_version_mismatch: release_tag_version_mismatch"],
    ["an attested Vrim version other than the release's", (b: EngineTrustBundle) => void (b.attestation.vrim!.version = "1.4.2"), "engine_version_mismatch: Attestation VRIM version 1.4.2 does not match manifest 0.7.0"],
    ["another Vrim git sha", (b: EngineTrustBundle) => void (b.attestation.vrim!.git_sha = OTHER), "engine_version_mismatch: Attestation VRIM git_sha 0123456789ab… does not match manifest"],
    ["a libvrim hash not on its release", (b: EngineTrustBundle) => void Object.assign(b.attestation.vrim!, { version: "1.4.2", libvrim_ffi_sha256: OTHER }), `vrim_hash_not_on_release: VRIM libvrim_ffi hash 0123456789abcdef… is not published on ${"GH"}/vrim/releases/tag/v1.4.2`],
    ["an attested-mTLS hash not on its release", (b: EngineTrustBundle) => void (b.attestation.attested_mtls = { version: "1.4.2", git_sha: "x", lib_attested_mtls_sha256: OTHER }), `attested_mtls_hash_not_on_release: attested-mtls hash 0123456789abcdef… is not published on ${"GH"}/attested-mtls/releases/tag/v1.4.2`],
    ["a quote collected in the future", (b: EngineTrustBundle) => void (b.gateway_cached_at = new Date(Date.now() + 120_000).toISOString()), "quote_from_future: quote_from_future"],
    ["a quote collected long ago", (b: EngineTrustBundle) => void (b.gateway_cached_at = new Date(Date.now() - 30 * 86_400_000).toISOString()), "quote_stale: quote_stale"],
    ["a CPU verdict that is not pass", (b: EngineTrustBundle) => void (b.attestation.cpu_tee!.verdict = "fail"), "verdict_not_pass: verdict_not_pass"],
    ["no VCEK for the local check", (b: EngineTrustBundle) => void delete b.attestation.cpu_tee!.endorsement, "local_quote_required: Local hardware quote verification is required; gateway-asserted fallback is disabled"],
    ["a blank VCEK", (b: EngineTrustBundle) => void (b.attestation.cpu_tee!.endorsement = { vcek_der_b64: "  " }), "local_quote_required: Local hardware quote verification is required; gateway-asserted fallback is disabled"],
    ["a window end the quote does not attest", (b: EngineTrustBundle) => void (b.not_after = new Date(Date.parse(b.not_after) + 1000).toISOString()), "epoch_evidence_invalid: epoch ID window NB..NA2 does not match the attested window NB..NA"],
    ["a window that does not parse", (b: EngineTrustBundle) => void (b.not_before = "soon"), "verify_failed: epoch ID not_before/not_after must be ISO timestamps"],
    ["a quote that carries no epoch evidence", (b: EngineTrustBundle) => void (b.attestation.cpu_tee!.quote = btoa("not evidence")), "epoch_evidence_required: epoch_evidence_required"],
    ["no attestation at all", (b: EngineTrustBundle) => void delete (b as { attestation?: unknown }).attestation, "TypeError"],
    ["no CPU evidence at all", (b: EngineTrustBundle) => void delete b.attestation.cpu_tee, "local_quote_required: Local hardware quote verification is required; gateway-asserted fallback is disabled"],
    ["no engine part", (b: EngineTrustBundle) => void delete b.attestation.engine, "engine_hash_not_allowed: engine_hash_bundle_mismatch"],
    ["TDX evidence and no engine part", (b: EngineTrustBundle) => void (delete b.attestation.engine, (b.attestation.cpu_tee!.kind = "tdx")), "engine_hash_not_published: Engine measurements are not in platform-binaries.json active list"],
    ["TDX evidence for a binary not on the manifest", (b: EngineTrustBundle) => void ((b.attestation.engine!.binary_sha256 = OTHER), (b.attestation.cpu_tee!.kind = "tdx")), "engine_hash_not_published: Engine measurements are not in platform-binaries.json active list"],
    ["an epoch of more than 30 days", (b: EngineTrustBundle) => void (b.not_after = new Date(Date.parse(b.not_before) + 2_592_000_001).toISOString()), "epoch_expired: epoch ID lifetime 2592000001ms exceeds policy maximum 2592000000ms"],
    ["evidence whose bound engine hash is blank, as the bundle's", (b: EngineTrustBundle) => void editClaims(b, (c) => ((c.engine as Record<string, unknown>).binary_sha256 = ""), ""), "engine_hash_not_allowed: engine_hash_bundle_mismatch"],
    ["evidence that binds no engine part", (b: EngineTrustBundle) => void editClaims(b, (c) => delete c.engine), "engine_hash_not_allowed: engine_hash_bundle_mismatch"],
  ])("%s: %s", async (_name, change, want) => {
    const got = await verify(change);
    const w = world;
    const expected = want
      .replace("GH", gh())
      .replace("ID", w.epoch_id)
      .replace("NB..NA2", `${w.not_before}..${new Date(Date.parse(w.not_after) + 1000).toISOString()}`)
      .replace("NB..NA", `${w.not_before}..${w.not_after}`);
    if (want === "TypeError") expect(got.outcome).toMatch(/^TypeError: /);
    else expect(got.outcome).toBe(expected);
  });

  test.each([
    ["the native check failing", () => ({ ok: false, error: "vcek chain does not verify" }), "verify_failed: Local SNP quote verify failed: vcek chain does not verify"],
    ["the native check failing without a text", () => ({ ok: false }), "verify_failed: Local SNP quote verify failed: snp_collateral_verify_failed"],
    [
      "the native check verifying another report",
      (args: Record<string, unknown>) => ({ ...readReportFields(String(args.quoteB64)), launchMeasurementHex: "00".repeat(48) }),
      "verify_failed: Local SNP quote verify failed: local_snp_report_mismatch",
    ],
  ])("%s: %s", async (_name, answer, want) => {
    h.snpAnswers.push(answer);
    expect((await verify()).outcome).toBe(want);
  });

  test("the local check is asked with the quote, the VCEK and debug guests refused", async () => {
    await verify();
    const call = h.invokes.filter((c) => c.cmd === "desktop_verify_snp_with_collateral").at(-2)!; // the bundle's, then the challenge's
    expect(call.args).toEqual({ quoteB64: world.attestation.cpu_tee!.quote, vcekDerB64: world.attestation.cpu_tee!.endorsement!.vcek_der_b64, rejectDebug: true });
  });

  test("an epoch that starts beyond the clock skew is reported as not active", async () => {
    h.setNow(Date.parse(world.not_before) - 300_001);
    try {
      expect((await verify()).outcome).toBe(`epoch_expired: epoch ${world.epoch_id} not_before ${world.not_before} is beyond the allowed clock skew`);
    } finally {
      h.setNow(null);
    }
  });

  test.each([
    ["an unsigned platform manifest is not enough", { platformSigMissing: true }, { platformSigMissing: false }, /^platform_manifest_unverified: /],
    ["a signed platform manifest below the epoch already seen is not verified either", { platformEpoch: 83 }, { platformEpoch: 84 }, /^platform_manifest_unverified: platform_manifest_epoch_rollback_83_below_84$/],
  ])("%s", async (_name, knobs, restore, want) => {
    expect((await verify()).outcome).toBe("ok"); // the floor is the served epoch now
    await h.world.command("trust.set", knobs);
    try {
      expect((await verify()).outcome).toMatch(want);
    } finally {
      await h.world.command("trust.set", restore);
    }
  });

  test("a bundle that is not one fails the window step; its failure event names no engine", async () => {
    const got = await verifyEngineTrustClient({ bundle: null as never }).catch((e: EngineTrustError) => `${e.reason}: ${e.message}`);
    expect(got).toMatch(/^verify_failed: .*null/);
    expect(logs.filter((l) => l.message === "security.engine_trust_failed").at(-1)?.detail).toBe(JSON.stringify({ reason: "verify_failed" }));
  });

  test("an expired epoch fails as such before anything is fetched", async () => {
    h.setNow(Date.parse(world.not_after) + 300_001);
    await h.world.command("world.clear-log");
    try {
      expect((await verify()).outcome).toBe(`epoch_expired: epoch ${world.epoch_id} not_after ${world.not_after} has passed`);
      expect(h.world.requests("gateway", ".")).toHaveLength(0);
    } finally {
      h.setNow(null);
    }
  });
});

describe("the record and the GitHub rows", () => {
  test("a verified engine's record", async () => {
    const { outcome, record } = await verify((b) => void (b.attestation.attested_mtls = { version: "1.4.2", git_sha: "m1", lib_attested_mtls_sha256: b.attestation.vrim!.libvrim_ffi_sha256 }));
    expect(outcome).toBe("ok");
    const a = world.attestation;
    expect(record!.verifiedAt).toBeGreaterThan(Date.now() - 60_000);
    expect(record).toMatchObject({ engineId: ENGINE, epochId: world.epoch_id, notBefore: world.not_before, notAfter: world.not_after, models: [], policyId: "velmora-cpu-tee-v1" });
    expect(record!.attestation).toEqual({
      cpuKind: a.cpu_tee!.kind,
      engineVersion: "1.4.2",
      engineBinarySha256: facts().binarySha256,
      vllmVersion: a.vllm!.version,
      vllmBinarySha256: a.vllm!.binary_sha256,
      gpuKind: a.gpu_tee!.kind,
      goldenVersion: facts().goldenVersion,
      launchDigest: facts().launchDigest,
      appVerityRoot: expect.stringMatching(/^[0-9a-f]{64}$/),
      vrimVersion: "0.7.0",
      vrimGitSha: a.vrim!.git_sha,
      vrimLibvrimFfiSha256: a.vrim!.libvrim_ffi_sha256,
      attestedMtlsVersion: "1.4.2",
      attestedMtlsGitSha: "m1",
      attestedMtlsLibSha256: a.vrim!.libvrim_ffi_sha256,
    });
    expect(record!.trustBundle.attestation.attested_mtls?.git_sha).toBe("m1");
    expect(record!.signatureEvidence.cpuKind).toBe(a.cpu_tee!.kind);
    expect(record!.githubComponentTrust).toEqual([
      { component: "engine", source: "github", releaseUrl: `${gh()}/velmora-engine/releases/tag/v1.4.2` },
      { component: "vrim", source: "manifest_fallback", releaseUrl: `${gh()}/vrim/releases/tag/v0.7.0` },
      { component: "attested_mtls", source: "github", releaseUrl: `${gh()}/attested-mtls/releases/tag/v1.4.2` },
    ]);
    expect(logs.filter((l) => l.message.startsWith("security."))).toEqual([
      {
        message: "security.engine_trust_verified",
        detail: JSON.stringify({ engineId: ENGINE, epochId: world.epoch_id, policyId: "velmora-cpu-tee-v1", goldenVersion: facts().goldenVersion, cpuKind: a.cpu_tee!.kind, engineVersion: "1.4.2" }),
      },
    ]);
  });

  test("a bundle without a vLLM part verifies, with no vLLM fields", async () => {
    const got = await verify((b) => void delete b.attestation.vllm);
    expect(got.outcome).toBe("ok");
    expect(got.record!.attestation.vllmVersion).toBeUndefined();
    expect(got.record!.attestation.vllmBinarySha256).toBeUndefined();
  });

  test("GitHub's address is used without its trailing slashes", async () => {
    const web = trustPorts().deployment.githubWebBase;
    configureTrustPorts({ deployment: { githubWebBase: `${web}//` } });
    try {
      const got = await verify();
      expect(got.record!.githubComponentTrust?.[1]?.releaseUrl).toBe(`${gh()}/vrim/releases/tag/v0.7.0`);
    } finally {
      configureTrustPorts({ deployment: { githubWebBase: web } });
    }
  });

  test.each([
    ["answers 404", (j: Record<string, unknown>) => null, "ok"],
    ["lacks the engine's hash", (j: Record<string, unknown>) => ({ ...j, body: "Release v1.4.2\n" }), "engine_hash_not_on_release: Engine runtime hash HASH16… is not published on PAGE"],
  ])("an engine release page that %s", async (_name, edit, want) => {
    const real = trustPorts().fetch;
    configureTrustPorts({
      fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
        const res = await real(input, init);
        if (!/\/repos\/velmora-test\/velmora-engine\/releases\/tags\//.test(String(input))) return res;
        const changed = edit((await res.json()) as Record<string, unknown>);
        return changed === null ? new Response("{}", { status: 404 }) : new Response(JSON.stringify(changed), { status: 200 });
      }) as typeof fetch,
    });
    try {
      const got = await verify();
      const page = `${gh()}/velmora-engine/releases/tag/v1.4.2`;
      expect(got.outcome).toBe(want.replace("HASH16", facts().binarySha256.slice(0, 16)).replace("PAGE", page));
      if (want === "ok") expect(got.record!.githubComponentTrust?.[0]).toEqual({ component: "engine", source: "manifest_fallback", releaseUrl: page });
    } finally {
      configureTrustPorts({ fetch: real });
    }
  });

  test.each([
    ["no engine page: GitHub's releases page of the engine", { releaseUrl: "" }, () => {}, "ok", [["engine", "github", "GH/velmora-engine/releases/tag/v1.4.2"], ["vrim", "manifest_fallback", "GH/vrim/releases/tag/v0.7.0"]]],
    ["a Vrim page whose tag is not the attested version", { vrimVersion: "", vrimReleaseUrl: "GH/vrim/releases/tag/v1.4.2" }, () => {}, "ok", [["engine", "github", "GH/velmora-engine/releases/tag/v1.4.2"], ["vrim", "manifest_fallback", "GH/vrim/releases/tag/v1.4.2"]]],
    ["a Vrim page that is not http(s)", { vrimReleaseUrl: "ftp://files.velmora.test/vrim" }, () => {}, "ok", [["engine", "github", "GH/velmora-engine/releases/tag/v1.4.2"], ["vrim", "manifest_fallback", ""]]],
    [
      "an attested-mTLS page whose tag is not the attested version",
      { attestedMtlsReleaseUrl: "GH/attested-mtls/releases/tag/v1.4.2" },
      (b: EngineTrustBundle) => void (b.attestation.attested_mtls = { version: "9.9.9", git_sha: "", lib_attested_mtls_sha256: b.attestation.vrim!.libvrim_ffi_sha256 }),
      "ok",
      [["engine", "github", "GH/velmora-engine/releases/tag/v1.4.2"], ["vrim", "manifest_fallback", "GH/vrim/releases/tag/v0.7.0"], ["attested_mtls", "manifest_fallback", "GH/attested-mtls/releases/tag/v1.4.2"]],
    ],
    ["a release naming no Vrim version", { vrimVersion: "" }, (b: EngineTrustBundle) => void (b.attestation.vrim!.version = "1.4.2"), "ok", null],
    ["no Vrim version on either side: no Vrim page to check", { vrimVersion: "" }, (b: EngineTrustBundle) => void (b.attestation.vrim!.version = ""), "ok", [["engine", "github", "GH/velmora-engine/releases/tag/v1.4.2"]]],
    ["a release naming no Vrim git sha", { vrimGitSha: "  " }, (b: EngineTrustBundle) => void (b.attestation.vrim!.git_sha = "f".repeat(40)), "ok", null],
  ] as [string, Record<string, string>, (b: EngineTrustBundle) => void, string, [string, string, string][] | null][])(
    "the manifest's release with %s",
    async (_name, extra, change, want, rows) => {
      const fill = (t: string) => t.replace("GH", gh());
      await h.world.command("trust.set", { engineReleaseExtra: Object.fromEntries(Object.entries(extra).map(([k, v]) => [k, fill(v)])) });
      try {
        const got = await verify(change);
        expect(got.outcome).toBe(want);
        if (rows) {
          const seen = got.record!.githubComponentTrust!.map((r) => [r.component, r.source, r.releaseUrl]);
          expect(seen).toEqual(rows.map(([c, src, url]) => [c, src, fill(url)]));
        }
      } finally {
        await h.world.command("trust.set", { engineReleaseExtra: null });
      }
    },
  );

  test("without Vrim or attested-mTLS parts the record and the rows have none; the models given are kept", async () => {
    const b = structuredClone(world);
    delete b.attestation.vrim;
    const record = await verifyEngineTrustClient({ bundle: b, gatewayBaseUrl: base(), models: ["m1", "m2"] });
    expect(record.models).toEqual(["m1", "m2"]);
    expect(Object.keys(record.attestation).filter((k) => /vrim|Mtls/i.test(k))).toEqual([]);
    expect(record.githubComponentTrust?.map((r) => r.component)).toEqual(["engine"]);
  });

  test.each([
    ["a Vrim part without a hash", (b: EngineTrustBundle) => void (b.attestation.vrim!.libvrim_ffi_sha256 = " "), ["velmora-engine"]],
    ["a Vrim part without a version", (b: EngineTrustBundle) => void (b.attestation.vrim!.version = ""), ["velmora-engine"]],
    ["an attested-mTLS part without a version", (b: EngineTrustBundle) => void (b.attestation.attested_mtls = { version: "", git_sha: "", lib_attested_mtls_sha256: OTHER }), ["velmora-engine", "vrim"]],
    ["an attested-mTLS part without a hash", (b: EngineTrustBundle) => void (b.attestation.attested_mtls = { version: "1.4.2", git_sha: "", lib_attested_mtls_sha256: "" }), ["velmora-engine", "vrim"]],
  ])("%s is not checked on GitHub", async (_name, change, repos) => {
    await h.world.command("world.clear-log");
    const got = await verify(change);
    const asked = h.world.requests("github", "/repos/").map((r: { path: string }) => r.path.split("/")[3]);
    expect([...new Set(asked)]).toEqual(repos);
    // and no row for it (a Vrim part without a version fails the Vrim step later, with no record)
    if (got.record) expect(got.record.githubComponentTrust?.map((r) => r.component)).toEqual(repos.map((r) => (r === "velmora-engine" ? "engine" : r)));
  });

  test("an attested-mTLS release GitHub does not have is kept from the manifest, with its page", async () => {
    const got = await verify((b) => void (b.attestation.attested_mtls = { version: "9.9.9", git_sha: "", lib_attested_mtls_sha256: OTHER }));
    expect(got.record?.githubComponentTrust?.[2]).toEqual({ component: "attested_mtls", source: "manifest_fallback", releaseUrl: `${gh()}/attested-mtls/releases/tag/v9.9.9` });
  });

  test("a gateway in the .cn. network skips the GitHub checks", async () => {
    const real = h.world.urls.gateway;
    const cn = real.replace("127.0.0.1", "gw.cn.velmora.test");
    const { fetch: harnessFetch } = await import("./ports").then((m) => m.trustPorts());
    configureTrustPorts({ fetch: ((u: RequestInfo | URL, i?: RequestInit) => harnessFetch(String(u).replace(cn, real), i)) as typeof fetch });
    try {
      await h.world.command("world.clear-log");
      const got = await verify(() => {}, cn);
      expect(got.outcome).toBe("ok");
      expect(got.record!.githubComponentTrust).toBeUndefined();
      expect(h.world.requests("github", "/repos/")).toHaveLength(0);
    } finally {
      configureTrustPorts({ fetch: harnessFetch });
    }
  });

  test("outside the desktop program (no embedded copy) a manifest that cannot be fetched fails the verification as verify_failed", async () => {
    const configured = h.world.urls.gateway;
    const desktop = trustPorts().isDesktop;
    configureTrustPorts({ isDesktop: () => false, deployment: { gatewayBase: () => "http://127.0.0.1:9" } });
    try {
      expect((await verify(() => {}, "http://127.0.0.1:9")).outcome).toMatch(/^verify_failed: /);
    } finally {
      configureTrustPorts({ isDesktop: desktop, deployment: { gatewayBase: () => configured } });
    }
  });

  test("the gateway given is the one asked, not the configured one; a blank one means the configured one", async () => {
    const configured = h.world.urls.gateway;
    configureTrustPorts({ deployment: { gatewayBase: () => "http://127.0.0.1:9" } });
    try {
      expect((await verify()).outcome).toBe("ok");
      expect((await verify(() => {}, "  ")).outcome).toMatch(/^platform_manifest_unverified: /);
    } finally {
      configureTrustPorts({ deployment: { gatewayBase: () => configured } });
    }
    configureTrustPorts({ deployment: { gatewayBase: () => configured } });
    expect((await verify(() => {}, undefined)).outcome).toBe("ok");
  });

  test.each([
    ["none", undefined],
    ["a blank one", "  "],
  ])("with %s given, the configured gateway decides whether GitHub is asked", async (_name, given) => {
    const real = h.world.urls.gateway;
    const cn = real.replace("127.0.0.1", "gw.cn.velmora.test");
    const harnessFetch = trustPorts().fetch;
    configureTrustPorts({
      fetch: ((u: RequestInfo | URL, i?: RequestInit) => harnessFetch(String(u).replace(cn, real), i)) as typeof fetch,
      deployment: { gatewayBase: () => cn },
    });
    try {
      await h.world.command("world.clear-log");
      const got = await verify(() => {}, given);
      expect(got.outcome).toBe("ok");
      expect(got.record!.githubComponentTrust).toBeUndefined();
    } finally {
      configureTrustPorts({ fetch: harnessFetch, deployment: { gatewayBase: () => real } });
    }
  });

  test("a failure writes the failure event with the reason; an error that is not a trust error is named unexpected", async () => {
    await verify((b) => void (b.attestation.cpu_tee!.verdict = "fail"));
    await verify((b) => void delete (b as { attestation?: unknown }).attestation);
    expect(logs.filter((l) => l.message.startsWith("security."))).toEqual([
      { message: "security.engine_trust_failed", detail: JSON.stringify({ engineId: ENGINE, epochId: world.epoch_id, reason: "verdict_not_pass" }) },
      { message: "security.engine_trust_failed", detail: JSON.stringify({ engineId: ENGINE, epochId: world.epoch_id, reason: "unexpected_error" }) },
    ]);
  });
});

describe("the engine's golden pin", () => {
  const release = (over: Partial<PlatformRelease> = {}) => ({ version: "1.4.2", binarySha256: facts().binarySha256, goldenVersion: facts().goldenVersion, ...over }) as PlatformRelease;
  const row = (over: Partial<GoldenRow> = {}): GoldenRow => ({
    golden_version: facts().goldenVersion,
    launch_digest: facts().launchDigest,
    code_hash: facts().binarySha256,
    app_build_version: "1.4.2",
    app_verity_root: " root-1 ",
    ...over,
  });
  const loaded = (rows: GoldenRow[], signatureVerified = true): (() => Promise<LoadedGoldenDigests>) => async () => ({
    manifest: {
      schema: "velmora-golden-digests-manifest/v1",
      key_id: "golden-digests-v1",
      epoch: 5,
      not_after: new Date(Date.now() + 86_400_000).toISOString(),
      roles: { engine: { backends: { "sev-snp-cvm": { active: rows } } } },
    },
    signatureVerified,
    trustSource: "github",
  });
  async function pin(b: EngineTrustBundle, r: PlatformRelease, load: () => Promise<LoadedGoldenDigests>) {
    try {
      return JSON.stringify(await assertEngineGoldenPin(b, r, { load }));
    } catch (e) {
      return e instanceof EngineTrustError ? `${e.reason}: ${e.message}` : `other: ${(e as Error).message}`;
    }
  }

  test.each([
    ["the pinned row", {}, [{}], JSON.stringify({ goldenVersion: "GV", launchDigest: "LD", appVerityRoot: "root-1" })],
    ["a row without a verity root", {}, [{ app_verity_root: "  " }], JSON.stringify({ goldenVersion: "GV", launchDigest: "LD" })],
    ["a release naming no golden version: the allowlist searched", { goldenVersion: "" }, [{ golden_version: "other-31", launch_digest: "LD" }], JSON.stringify({ goldenVersion: "other-31", launchDigest: "LD" })],
    ["a row whose code hash is another binary's", {}, [{ code_hash: OTHER }], `golden_digests_mismatch: declared_binary_${"BH".slice(0)}…_disagrees_with_golden_GV_code_hash_0123456789abcdef…`],
    ["a row with another launch digest", {}, [{ launch_digest: OTHER }], "golden_digests_mismatch: challenge_measurement_mismatch_golden_GV_epoch_5_source_github"],
    ["an unsigned allowlist", {}, null, "golden_digests_mismatch: golden_digests_signature_unverified_github"],
  ] as [string, Partial<PlatformRelease>, GoldenRow[] | null, string][])("%s", async (_name, r, rows, want) => {
    const load = rows === null ? loaded([row()], false) : loaded(rows.map((o) => (o.golden_version === "other-31" ? { ...o, launch_digest: facts().launchDigest } : row(o))));
    const expected = want
      .replaceAll("GV", facts().goldenVersion)
      .replace("LD", facts().launchDigest)
      .replace("BH", facts().binarySha256.slice(0, 16));
    expect(await pin(world, release(r), load)).toBe(expected);
  });

  test("an allowlist that cannot be reached is reported as such, not as a mismatch", async () => {
    const down = async (): Promise<LoadedGoldenDigests> => {
      throw new GoldenDigestsUnavailableError("golden_digests_www_http_503");
    };
    expect(await pin(world, release(), down)).toBe("golden_digests_unavailable: golden_digests_www_http_503");
  });

  test("a quote without a readable measurement fails; evidence of another kind has no pin", async () => {
    const b = structuredClone(world);
    b.attestation.cpu_tee!.quote = btoa(JSON.stringify({ v: 2, kind: "sev-snp" }));
    expect(await pin(b, release(), loaded([row()]))).toBe("golden_digests_mismatch: engine quote carries no readable SNP MEASUREMENT");
    b.attestation.cpu_tee!.kind = " SEV-SNP ";
    expect(await pin(b, release(), loaded([row()]))).toBe("golden_digests_mismatch: engine quote carries no readable SNP MEASUREMENT");
    b.attestation.cpu_tee!.kind = "tdx";
    expect(await pin(b, release(), loaded([row()]))).toBe(undefined as never);
    delete (b as { attestation?: unknown }).attestation;
    expect(await pin(b, release(), loaded([row()]))).toBe(undefined as never);
  });

  test("the guest's declared hash is the bundle's engine hash", async () => {
    const b = structuredClone(world);
    delete b.attestation.engine;
    expect(await pin(b, release(), loaded([row()]))).toBe(`golden_digests_mismatch: golden_${facts().goldenVersion}_declares_code_hash_but_guest_declared_none`);
  });
});
