// The golden-digest allowlist in the interface: which rows a manifest admits, how a measurement
// and a code hash are matched, the manifest gate and the pins with their failure codes, and the
// loader's choice among its three sources (GitHub, the website, the embedded copy) with its
// cache, its logging and the refetch after a pin miss. The sources are served from memory: the
// native guarded GET for the cross-origin copies and the web view's fetch for the embedded one.
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { encodeBase64, toHex, utf8 } from "./bytes";
import { configureTrustPorts, resetTrustPorts } from "./ports";
import {
  GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY,
  GoldenDigestsUnavailableError,
  assertAnyGoldenPin,
  assertLaunchDigestOnSignedGoldenAllowlist,
  assertMandatoryGoldenPin,
  collectAdmissibleGoldenReleases,
  findGoldenRelease,
  goldenCodeHashDisagreement,
  invalidateGoldenDigestsLoadCache,
  isGoldenDigestsUnavailable,
  isGoldenManifestExpired,
  isRetiredGoldenWithinGrace,
  listGoldenReleases,
  loadGoldenDigests,
  measurementMatchesGolden,
  resetGoldenDigestsStateForTests,
  retiredGoldenGracePeriodDays,
  type GoldenManifest,
  type GoldenPinOptions,
  type GoldenRow,
  type LoadedGoldenDigests,
} from "./golden";

const NOW = Date.parse("2026-12-19T12:00:00.000Z");
const DAY = 86_400_000;
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const BACKEND = "sev-snp-cvm";
const A = "a".repeat(64);
const B = "b".repeat(64);
const C = "c".repeat(64);

function manifest(over: Partial<GoldenManifest> = {}, engine: { active?: GoldenRow[]; retired?: GoldenRow[] } = {}): GoldenManifest {
  return {
    schema: "velmora-golden-digests-manifest/v1",
    key_id: "golden-digests-v1",
    epoch: 124,
    not_after: new Date(NOW + 30 * DAY).toISOString(),
    roles: { engine: { backends: { [BACKEND]: { active: engine.active ?? [{ golden_version: "g1", launch_digest: A }], retired: engine.retired ?? [] } } } },
    ...over,
  };
}

const copyOf = (m: GoldenManifest, signatureVerified = true, trustSource: LoadedGoldenDigests["trustSource"] = "github"): LoadedGoldenDigests => ({
  manifest: m,
  signatureVerified,
  trustSource,
});

async function failure(p: Promise<unknown>): Promise<string> {
  try {
    await p;
  } catch (e) {
    return (e as Error).message;
  }
  return "ok";
}

const storage = new Map<string, string>();
const logs: { level: string; message: string; detail?: string }[] = [];
let clock = NOW;

beforeEach(() => {
  storage.clear();
  logs.length = 0;
  clock = NOW;
  resetGoldenDigestsStateForTests();
  configureTrustPorts({
    now: () => clock,
    storageGet: (k) => storage.get(k) ?? null,
    storageSet: (k, v) => void storage.set(k, v),
    logDiagnostic: (level, message, detail) => void logs.push({ level, message, detail }),
  });
});
afterEach(() => {
  resetTrustPorts();
  resetGoldenDigestsStateForTests();
});

describe("admissible rows", () => {
  test("active rows of roles then components, then retired rows within grace; blank and repeated versions and other places are skipped", () => {
    const m: GoldenManifest = {
      ...manifest(),
      roles: {
        engine: {
          backends: {
            [BACKEND]: {
              active: [{ golden_version: " r-active ", launch_digest: A }, { golden_version: "  ", launch_digest: B }, null as never, "r-text" as never],
              retired: [
                { golden_version: "r-at-grace", retired_at: ago(30 * DAY) },
                { golden_version: "r-past-grace", retired_at: ago(30 * DAY + 1) },
                { golden_version: "r-no-date", retired_at: "  " },
                { golden_version: "r-bad-date", retired_at: "last week" },
                { golden_version: "r-active", retired_at: ago(1), launch_digest: C },
              ],
            },
            other: { active: [{ golden_version: "other-backend" }] },
          },
        },
        gateway: { backends: { [BACKEND]: { active: [{ golden_version: "other-role" }] } } },
      },
      components: {
        engine: { backends: { [BACKEND]: { active: [{ golden_version: "c-active" }, { golden_version: "r-active", launch_digest: C }], retired: [{ golden_version: "c-retired", retired_at: ago(DAY) }] } } },
      },
    };
    const rows = collectAdmissibleGoldenReleases(m, "engine", BACKEND, NOW);
    expect(rows.map((r) => r.golden_version)).toEqual([" r-active ", "c-active", "r-at-grace", "c-retired"]);
    expect(rows[0]!.launch_digest).toBe(A); // the first of a repeated version is kept
    expect(listGoldenReleases(m, "engine", BACKEND, NOW)).toEqual(rows);
    expect(findGoldenRelease(m, "engine", BACKEND, "c-retired", NOW)?.retired_at).toBe(ago(DAY));
    expect(findGoldenRelease(m, "engine", BACKEND, "r-past-grace", NOW)).toBeUndefined();
    expect(findGoldenRelease(m, "engine", "other", "other-backend", NOW)?.golden_version).toBe("other-backend");
    expect(collectAdmissibleGoldenReleases(m, "nobody", BACKEND, NOW)).toEqual([]);
    expect(collectAdmissibleGoldenReleases({ ...m, components: { engine: {} } }, "engine", BACKEND, NOW)).toHaveLength(2);
    expect(collectAdmissibleGoldenReleases({ ...m, roles: { engine: {} } }, "engine", BACKEND, NOW).map((r) => r.golden_version)).toEqual(["c-active", "r-active", "c-retired"]);
    expect(collectAdmissibleGoldenReleases({ schema: "", key_id: "" }, "engine", BACKEND, NOW)).toEqual([]);
  });

  test.each([
    ["no grace given", undefined, 30],
    ["a grace of 0 days", 0, 0],
    ["a grace of 2 days", 2, 2],
    ["a negative grace", -1, 30],
    ["an endless grace", Number.POSITIVE_INFINITY, 30],
    ["a grace that is not a number", Number.NaN, 30],
    ["a grace written as text", "5", 30],
  ])("%s gives %s days", (_name, days, want) => {
    expect(retiredGoldenGracePeriodDays(manifest({ retired_grace_period_days: days }))).toBe(want);
  });

  test.each([
    ["retired exactly the grace ago", 30 * DAY, undefined, true],
    ["retired 1 ms more than the grace ago", 30 * DAY + 1, undefined, false],
    ["retired just now with a grace of 0", 0, 0, true],
    ["retired 1 ms ago with a grace of 0", 1, 0, false],
    ["retired 2 days ago with a grace of 2", 2 * DAY, 2, true],
    ["retired 2 days and 1 ms ago with a grace of 2", 2 * DAY + 1, 2, false],
    ["retired a day from now", -DAY, 0, true],
  ])("a row %s is within grace: %s", (_name, age, grace, want) => {
    const m = manifest({ retired_grace_period_days: grace });
    expect(isRetiredGoldenWithinGrace({ golden_version: "r", retired_at: ` ${ago(age)} ` }, m, NOW)).toBe(want);
  });

  test.each([
    ["no date", {}],
    ["a blank date", { retired_at: "   " }],
    ["a date that does not parse", { retired_at: "yesterday" }],
    ["a date that is not text", { retired_at: NOW - 1 }],
  ])("a retired row with %s is never within grace", (_name, row) => {
    expect(isRetiredGoldenWithinGrace({ golden_version: "r", ...row } as GoldenRow, manifest(), NOW)).toBe(false);
  });
});

describe("measurement match", () => {
  test.each([
    ["the launch digest, in any case and with blanks", { launch_digest: ` ${A.toUpperCase()} ` }, { launch_digest: A }, true],
    ["another launch digest", { launch_digest: A }, { launch_digest: B }, false],
    ["both digests", { launch_digest: A, image_digest: B }, { launch_digest: A, image_digest: B }, true],
    ["both digests, the image one differing", { launch_digest: A, image_digest: B }, { launch_digest: A, image_digest: C }, false],
    ["both digests, the launch one differing", { launch_digest: A, image_digest: B }, { launch_digest: C, image_digest: B }, false],
    ["a row with both against only a launch digest", { launch_digest: A, image_digest: B }, { launch_digest: A }, false],
    ["a row with only an image digest", { image_digest: B }, { launch_digest: A, image_digest: B.toUpperCase() }, true],
    ["a row with only an image digest against only a launch digest", { image_digest: B }, { launch_digest: B }, false],
    ["a row with a blank launch digest and an image digest", { launch_digest: " ", image_digest: B }, { image_digest: B }, true],
    ["a row with no digest", {}, { launch_digest: A, image_digest: B }, false],
    ["a row with blank digests", { launch_digest: "", image_digest: "  " }, {}, false],
  ])("%s: %s", (_name, row, m, want) => {
    expect(measurementMatchesGolden({ golden_version: "g", ...row }, m)).toBe(want);
  });
});

describe("code-hash cross-check", () => {
  const golden = { golden_version: "g7", code_hash: ` ${A.toUpperCase()} `, app_build_version: " 1.4.2 " };
  test.each([
    ["the declared hash is the row's, in another case", golden, "1.4.2", ` ${A.toUpperCase()} `, null],
    ["the row declares no code hash", { ...golden, code_hash: "  " }, "1.4.2", B, null],
    ["the row names no build version", { ...golden, app_build_version: "" }, "1.4.2", B, null],
    ["neither the row nor the release names a version", { ...golden, app_build_version: "" }, "", B, null],
    ["the row is for another release", golden, "1.4.3", B, null],
    ["the release version carries blanks", golden, " 1.4.2 ", A, null],
    ["the guest declared no hash", golden, "1.4.2", "  ", "golden_g7_declares_code_hash_but_guest_declared_none"],
    ["the guest declared another hash", golden, "1.4.2", B, `declared_binary_${"b".repeat(16)}…_disagrees_with_golden_g7_code_hash_${"a".repeat(16)}…`],
  ])("%s", (_name, row, releaseVersion, declared, want) => {
    expect(goldenCodeHashDisagreement({ golden: row, releaseVersion, declaredBinarySha256: declared })).toBe(want);
  });
});

describe("the manifest's end and the unavailable code", () => {
  test.each([
    ["an end tomorrow", new Date(NOW + DAY).toISOString(), false],
    ["an end exactly now", new Date(NOW).toISOString(), false],
    ["an end 1 ms ago", new Date(NOW - 1).toISOString(), true],
    ["no end", undefined, true],
    ["an end that does not parse", "never", true],
    ["an end that is not text", NOW + DAY, true],
    ["an end that is a number reading as a later year", 2030, true],
  ])("%s: expired %s", (_name, notAfter, want) => {
    expect(isGoldenManifestExpired(manifest({ not_after: notAfter }), NOW)).toBe(want);
  });

  test.each([
    ["the loader's unavailable error", new GoldenDigestsUnavailableError("x"), true],
    ["any object with the code", { code: "golden_digests_unavailable" }, true],
    ["an error with another code", Object.assign(new Error("x"), { code: "other" }), false],
    ["a plain error", new Error("golden_digests_unavailable"), false],
    ["the code as text", "golden_digests_unavailable", false],
    ["nothing", null, false],
  ])("%s: %s", (_name, v, want) => {
    expect(isGoldenDigestsUnavailable(v)).toBe(want);
  });

  test("the unavailable error names itself", () => {
    const e = new GoldenDigestsUnavailableError("golden_digests_www_http_503");
    expect([e.name, e.code, e.message]).toEqual(["GoldenDigestsUnavailableError", "golden_digests_unavailable", "golden_digests_www_http_503"]);
  });
});

describe("pins", () => {
  const two = manifest({}, { active: [{ golden_version: "g1", launch_digest: A }, { golden_version: "g2", launch_digest: B, image_digest: C }] });
  const pin = (fn: (o: GoldenPinOptions) => Promise<unknown>, over: Partial<GoldenPinOptions>, copy = copyOf(two)) =>
    fn({ role: "engine", load: async () => copy, ...over });
  const tag = "epoch_124_source_github";

  test.each([
    ["no versions", { goldenVersions: [] }, "golden_versions_empty_for_engine"],
    ["only blank versions", { goldenVersions: ["", "  "] }, "golden_versions_empty_for_engine"],
    ["a required measurement missing", { goldenVersions: ["g1"], requireMeasurement: true }, "golden_measurement_required_for_engine/sev-snp-cvm"],
    ["a required measurement with blank digests", { goldenVersions: ["g1"], requireMeasurement: true, measurement: { launch_digest: " ", image_digest: "" } }, "golden_measurement_required_for_engine/sev-snp-cvm"],
    ["a required measurement missing on another backend", { goldenVersions: ["g1"], requireMeasurement: true, backend: "tdx-cvm" }, "golden_measurement_required_for_engine/tdx-cvm"],
    ["a version not on the allowlist", { goldenVersions: ["g9"], measurement: { launch_digest: A } }, `golden_version_g9_not_on_allowlist_for_engine/sev-snp-cvm_${tag}`],
    ["a missing version before one that matches", { goldenVersions: ["g9", "g1"], measurement: { launch_digest: A } }, `golden_version_g9_not_on_allowlist_for_engine/sev-snp-cvm_${tag}`],
    ["a version on another backend only", { goldenVersions: ["g1"], backend: "tdx-cvm", measurement: { launch_digest: A } }, `golden_version_g1_not_on_allowlist_for_engine/tdx-cvm_${tag}`],
    ["no version matching", { goldenVersions: [" g1 ", "g2", "g1"], measurement: { launch_digest: C } }, `challenge_measurement_mismatch_golden_g1|g2_${tag}`],
    ["an image-only measurement against a row with both", { goldenVersions: ["g2"], measurement: { image_digest: C } }, `challenge_measurement_mismatch_golden_g2_${tag}`],
  ])("assertAnyGoldenPin with %s fails: %s", async (_name, over, want) => {
    expect(await failure(pin(assertAnyGoldenPin, over))).toBe(want);
  });

  test.each([
    ["the first version that matches", { goldenVersions: ["g1", "g2"], measurement: { launch_digest: B, image_digest: C } }, "g2"],
    ["the first version, without a measurement", { goldenVersions: ["g2", "g1"] }, "g2"],
    ["a blank measurement that is not required", { goldenVersions: ["g1"], measurement: { launch_digest: "" } }, "g1"],
    ["a required measurement with both digests", { goldenVersions: ["g2"], requireMeasurement: true, measurement: { image_digest: C, launch_digest: B } }, "g2"],
  ])("assertAnyGoldenPin takes %s", async (_name, over, want) => {
    const r = await pin(assertAnyGoldenPin, over);
    expect(r).toMatchObject({ matchedGoldenVersion: want, release: { golden_version: want }, trustSource: "github", signatureVerified: true });
  });

  test.each([
    ["an empty launch digest", { measurement: { image_digest: C } }, "golden_measurement_required_for_engine/sev-snp-cvm"],
    ["no measurement on another backend", { backend: "tdx-cvm" }, "golden_measurement_required_for_engine/tdx-cvm"],
    ["a digest on no row", { measurement: { launch_digest: C } }, `challenge_measurement_mismatch_golden_allowlist_engine/sev-snp-cvm_${tag}`],
    ["a digest on another backend", { backend: "tdx-cvm", measurement: { launch_digest: A } }, `challenge_measurement_mismatch_golden_allowlist_engine/tdx-cvm_${tag}`],
  ])("assertLaunchDigestOnSignedGoldenAllowlist with %s fails: %s", async (_name, over, want) => {
    expect(await failure(pin(assertLaunchDigestOnSignedGoldenAllowlist, over))).toBe(want);
  });

  test("assertLaunchDigestOnSignedGoldenAllowlist takes the first row that matches, with its own version", async () => {
    const m = manifest({}, { active: [{ golden_version: "g1", launch_digest: B, image_digest: C }, { golden_version: "g2", launch_digest: B }, { golden_version: "g3", launch_digest: B }] });
    expect(await pin(assertLaunchDigestOnSignedGoldenAllowlist, { measurement: { launch_digest: B } }, copyOf(m))).toMatchObject({ matchedGoldenVersion: "g2" });
  });

  test.each([
    ["with versions, a measurement is required", { goldenVersions: [" g1 "] }, "golden_measurement_required_for_engine/sev-snp-cvm"],
    ["with versions, the versions are pinned", { goldenVersions: ["g1"], measurement: { launch_digest: B } }, `challenge_measurement_mismatch_golden_g1_${tag}`],
    ["with versions, a match", { goldenVersions: ["", "g2x", "g1"], measurement: { launch_digest: A } }, "ok:g1"],
    ["without versions, the allowlist is searched", { goldenVersions: [" "], measurement: { launch_digest: B } }, "ok:g2x"],
    ["without versions, a digest on no row", { measurement: { launch_digest: C } }, `challenge_measurement_mismatch_golden_allowlist_engine/sev-snp-cvm_${tag}`],
  ])("assertMandatoryGoldenPin %s", async (_name, over, want) => {
    const m = manifest({}, { active: [{ golden_version: "g1", launch_digest: A }, { golden_version: "g2x", launch_digest: B }, { golden_version: "g2", launch_digest: A }] });
    const got = await pin(assertMandatoryGoldenPin, over, copyOf(m)).then(
      (r) => `ok:${(r as { matchedGoldenVersion: string }).matchedGoldenVersion}`,
      (e: Error) => e.message,
    );
    expect(got).toBe(want);
  });

  test.each([
    ["an epoch of 0", { epoch: 0 }, true, "golden_digests_bad_epoch_0"],
    ["a fractional epoch", { epoch: 1.5 }, true, "golden_digests_bad_epoch_1.5"],
    ["an epoch as text", { epoch: "124" }, true, "golden_digests_bad_epoch_124"],
    ["no epoch", { epoch: undefined }, true, "golden_digests_bad_epoch_undefined"],
    ["an epoch of 1", { epoch: 1 }, true, "ok"],
    ["an end 1 ms ago", { not_after: ago(1) }, true, `golden_digests_expired_not_after_${ago(1)}_${tag}`],
    ["no end", { not_after: undefined }, true, `golden_digests_expired_not_after_undefined_${tag}`],
    ["an end exactly now", { not_after: ago(0) }, true, "ok"],
    ["an unsigned copy where a signature is required", {}, false, "golden_digests_signature_unverified_github"],
  ])("the manifest gate with %s: %s", async (_name, over, signed, want) => {
    const copy = copyOf(manifest(over as Partial<GoldenManifest>), signed);
    for (const [fn, opts] of [
      [assertAnyGoldenPin, { goldenVersions: ["g1"] }],
      [assertLaunchDigestOnSignedGoldenAllowlist, {}],
    ] as [(o: GoldenPinOptions) => Promise<unknown>, Partial<GoldenPinOptions>][]) {
      const got = await failure(fn({ role: "engine", requireSignature: true, measurement: { launch_digest: A }, load: async () => copy, ...opts }));
      expect(got).toBe(want);
    }
  });

  test("an unsigned copy passes where no signature is required, and raises no floor", async () => {
    const copy = copyOf(manifest({ epoch: 130 }), false, "velmora_fallback");
    const r = await assertAnyGoldenPin({ role: "engine", goldenVersions: ["g1"], measurement: { launch_digest: A }, load: async () => copy });
    expect(r).toMatchObject({ trustSource: "velmora_fallback", signatureVerified: false });
    const searched = await assertLaunchDigestOnSignedGoldenAllowlist({ role: "engine", measurement: { launch_digest: A }, load: async () => copy });
    expect(searched).toMatchObject({ matchedGoldenVersion: "g1", signatureVerified: false });
    expect(storage.has(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY)).toBe(false);
  });

  test("a floor the storage could not keep still holds for this page; epochs below 1 set none", async () => {
    configureTrustPorts({ storageSet: () => {} });
    const opts = { role: "engine", goldenVersions: ["g1"], measurement: { launch_digest: A }, requireSignature: true };
    await assertAnyGoldenPin({ ...opts, load: async () => copyOf(manifest({ epoch: 130 })) });
    expect(await failure(assertAnyGoldenPin({ ...opts, load: async () => copyOf(manifest({ epoch: 129 })) }))).toMatch(/^golden_digests_epoch_rollback_129_below_130_/);
    resetGoldenDigestsStateForTests();
    configureTrustPorts({ storageSet: (k, v) => void storage.set(k, v) });
    for (const epoch of [0, -1]) {
      const { rememberGoldenEpoch, readGoldenEpochFloor } = await import("./golden");
      rememberGoldenEpoch(epoch);
      expect(readGoldenEpochFloor()).toBeNull();
    }
    expect(storage.has(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY)).toBe(false);
  });

  test("the floor: a signed pin raises it, a copy below it is refused, one at it passes, a failed pin raises nothing", async () => {
    const signed = (epoch: number) => async () => copyOf(manifest({ epoch }));
    const opts = { role: "engine", goldenVersions: ["g1"], measurement: { launch_digest: A }, requireSignature: true };
    await assertAnyGoldenPin({ ...opts, load: signed(130) });
    expect(storage.get(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY)).toBe("130");
    expect(await failure(assertAnyGoldenPin({ ...opts, load: signed(129) }))).toBe("golden_digests_epoch_rollback_129_below_130_epoch_129_source_github");
    expect(await failure(assertLaunchDigestOnSignedGoldenAllowlist({ ...opts, load: signed(129) }))).toBe("golden_digests_epoch_rollback_129_below_130_epoch_129_source_github");
    expect(await failure(assertAnyGoldenPin({ ...opts, load: signed(130) }))).toBe("ok");
    expect(await failure(assertAnyGoldenPin({ ...opts, measurement: { launch_digest: B }, load: signed(140) }))).toMatch(/^challenge_measurement_mismatch_golden_g1_/);
    expect(storage.get(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY)).toBe("130");
    await assertLaunchDigestOnSignedGoldenAllowlist({ ...opts, load: signed(131) });
    expect(storage.get(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY)).toBe("131");
    storage.clear();
    resetGoldenDigestsStateForTests();
    await assertAnyGoldenPin({ ...opts, load: signed(1) });
    expect(storage.get(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY)).toBe("1"); // the lowest epoch is a floor too
  });
});

// ---- The loader -----------------------------------------------------------------------------

const GITHUB = "https://github.test";
const WEBSITE = "https://www.velmora.test";
const ORIGIN = "velmora://localhost";
const RELEASE = `${GITHUB}/velmora-test/velmora-golden-digests/releases/latest/download`;
const URLS = {
  github: `${RELEASE}/golden-digests.json`,
  githubSig: `${RELEASE}/golden-digests.json.sig`,
  githubSigAlt: `${RELEASE}/manifest.sig`,
  www: `${WEBSITE}/.well-known/velmora/golden/manifest.json`,
  wwwSig: `${WEBSITE}/.well-known/velmora/golden/manifest.sig`,
  bake: `${ORIGIN}/.well-known/velmora/golden/manifest.json`,
  bakeSig: `${ORIGIN}/.well-known/velmora/golden/manifest.sig`,
};

let keyPair: CryptoKeyPair;
let otherKey: CryptoKeyPair;
beforeAll(async () => {
  keyPair = (await crypto.subtle.generateKey({ name: "Ed25519" }, true, ["sign", "verify"])) as CryptoKeyPair;
  otherKey = (await crypto.subtle.generateKey({ name: "Ed25519" }, true, ["sign", "verify"])) as CryptoKeyPair;
});

type Answer = { status: number; body: string } | "throw" | Promise<{ status: number; body: string }>;
const served = new Map<string, Answer>();
const requested: string[] = [];
const guarded: { url: string; maxBytes: number; timeoutMs: number }[] = [];
const accepts = new Map<string, string>();
/** Addresses answered only after a short wait (so that GitHub's copy is in before the decision). */
const slow = new Set<string>();
/** Extra wait per address in ms, for a chosen order of arrival. */
const delays = new Map<string, number>();

async function signed(m: unknown, key = keyPair): Promise<{ doc: string; sig: string }> {
  const doc = JSON.stringify(m);
  const sig = toHex(new Uint8Array(await crypto.subtle.sign({ name: "Ed25519" }, key.privateKey, utf8(doc) as BufferSource)));
  return { doc, sig };
}

/** Serves one source: the manifest, and its signature (omitted: 404). */
async function serve(url: string, sigUrl: string, m: unknown, sig: "good" | "bad" | "none" = "good"): Promise<void> {
  const s = await signed(m, sig === "bad" ? otherKey : keyPair);
  served.set(url, { status: 200, body: s.doc });
  if (sig === "none") served.set(sigUrl, { status: 404, body: "" });
  else served.set(sigUrl, { status: 200, body: `${s.sig}\n` });
}

async function answer(url: string): Promise<{ status: number; body: string }> {
  requested.push(url);
  if (slow.has(url)) await new Promise((r) => setTimeout(r, 15));
  const d = delays.get(url);
  if (d !== undefined) await new Promise((r) => setTimeout(r, d));
  const a = served.get(url) ?? { status: 404, body: "" };
  if (a === "throw") throw new Error("connection refused");
  return a;
}

beforeEach(async () => {
  served.clear();
  slow.clear();
  delays.clear();
  guarded.length = 0;
  accepts.clear();
  requested.length = 0;
  const key = toHex(new Uint8Array(await crypto.subtle.exportKey("raw", keyPair.publicKey)));
  configureTrustPorts({
    isDesktop: () => true,
    origin: () => ORIGIN,
    invoke: async (cmd, args) => {
      if (cmd !== "vrim_client_http_get") throw new Error(`unexpected command ${cmd}`);
      guarded.push((args as { req: { url: string; maxBytes: number; timeoutMs: number } }).req);
      const a = await answer((args as { req: { url: string } }).req.url);
      return { status: a.status, contentType: null, bodyBase64: encodeBase64(utf8(a.body)) };
    },
    fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
      accepts.set(String(input), (init?.headers as Record<string, string> | undefined)?.Accept ?? "");
      const a = await answer(String(input));
      return new Response(a.body, { status: a.status });
    }) as typeof fetch,
    deployment: {
      gatewayBase: () => "http://127.0.0.1:9",
      websiteBase: `${WEBSITE}//`,
      githubWebBase: `${GITHUB}//`,
      githubApiBase: "https://api.github.test",
      githubOwner: "velmora-test",
      platformBinariesKeyHex: key,
      goldenDigestsKeyHex: key,
      maintenanceKeyHex: key,
    },
  });
});

const summary = (c: LoadedGoldenDigests) => `${c.trustSource}:${String(c.manifest.epoch)}:${c.signatureVerified ? "signed" : "unsigned"}`;

describe("loading from three sources", () => {
  test.each([
    ["the highest epoch, from GitHub", [125, 124, 124], "github:125:signed"],
    ["the highest epoch, from the website", [124, 125, 124], "velmora_fallback:125:signed"],
    ["the highest epoch, from the embedded copy", [124, 124, 126], "local:126:signed"],
    ["GitHub at equal epochs", [124, 124, 124], "github:124:signed"],
    ["the website before the embedded copy at equal epochs", [null, 124, 124], "velmora_fallback:124:signed"],
    ["an embedded copy whose epoch is not a number is never newer", [null, "200", 124], "local:124:signed"],
  ])("picks %s", async (_name, [g, w, b], want) => {
    if (g !== null) {
      await serve(URLS.github, URLS.githubSig, manifest({ epoch: g as number }));
      for (const u of [URLS.www, URLS.bake]) slow.add(u);
    }
    await serve(URLS.www, URLS.wwwSig, manifest({ epoch: w as number }));
    await serve(URLS.bake, URLS.bakeSig, manifest({ epoch: b as number }));
    expect(summary(await loadGoldenDigests())).toBe(want);
  });

  test("at equal epochs GitHub wins even when the website's copy came in first", async () => {
    for (const [u, sig] of [
      [URLS.github, URLS.githubSig],
      [URLS.www, URLS.wwwSig],
      [URLS.bake, URLS.bakeSig],
    ] as const)
      await serve(u, sig, manifest());
    delays.set(URLS.github, 10);
    delays.set(URLS.bake, 40);
    expect(summary(await loadGoldenDigests())).toBe("github:124:signed");
    expect(requested.indexOf(URLS.wwwSig)).toBeLessThan(requested.indexOf(URLS.githubSig));
  });

  test("the embedded copy chosen over unsigned network copies is logged though nothing failed", async () => {
    await serve(URLS.github, URLS.githubSig, manifest({ epoch: 130 }), "none");
    served.set(URLS.githubSigAlt, { status: 404, body: "" });
    await serve(URLS.www, URLS.wwwSig, manifest({ epoch: 130 }), "none");
    await serve(URLS.bake, URLS.bakeSig, manifest());
    expect(summary(await loadGoldenDigests())).toBe("local:124:signed");
    expect(logs).toEqual([{ level: "warn", message: "golden allowlist loaded", detail: "epoch=124 source=local sig=ok" }]);
  });

  test("the cross-origin copies go through the guarded GET with the size and time limits; each request names what it accepts", async () => {
    await serve(URLS.github, URLS.githubSig, manifest());
    await serve(URLS.www, URLS.wwwSig, manifest());
    await serve(URLS.bake, URLS.bakeSig, manifest());
    await loadGoldenDigests();
    expect(guarded.find((g) => g.url === URLS.www)).toEqual({ url: URLS.www, maxBytes: 4_194_304, timeoutMs: 15_000 });
    expect(accepts.get(URLS.bake)).toBe("application/json");
    expect(accepts.get(URLS.bakeSig)).toBe("text/plain");
  });

  test("a copy whose epoch is not a number loses to any numbered one, whatever its source", async () => {
    await serve(URLS.github, URLS.githubSig, manifest({ epoch: "999" }));
    await serve(URLS.www, URLS.wwwSig, manifest({ epoch: 3 }));
    slow.add(URLS.www);
    expect(summary(await loadGoldenDigests())).toBe("velmora_fallback:3:signed");
    invalidateGoldenDigestsLoadCache();
    served.clear();
    await serve(URLS.github, URLS.githubSig, manifest({ epoch: 3 }));
    await serve(URLS.bake, URLS.bakeSig, manifest({ epoch: "999" }));
    expect(summary(await loadGoldenDigests())).toBe("github:3:signed");
  });

  test("with the network copies down the embedded copy is used, logged with both failures, and not cached", async () => {
    served.set(URLS.github, { status: 404, body: "" });
    served.set(URLS.www, { status: 503, body: "" });
    await serve(URLS.bake, URLS.bakeSig, manifest());
    expect(summary(await loadGoldenDigests())).toBe("local:124:signed");
    expect(logs).toEqual([
      { level: "warn", message: "golden allowlist loaded", detail: "epoch=124 source=local sig=ok github=golden_digests_github_http_404 www=golden_digests_www_http_503" },
    ]);
    requested.length = 0;
    await loadGoldenDigests();
    expect(requested).toContain(URLS.bake);
  });

  test.each([
    ["a clean load", { github: "ok", www: "ok", bake: "ok" }, null],
    ["a GitHub failure", { github: 500, www: "ok", bake: "ok" }, "epoch=120 source=velmora_fallback sig=ok github=golden_digests_github_http_500"],
    ["a website failure, with the embedded copy failing too", { github: "ok", www: 403, bake: 404 }, "epoch=124 source=github sig=ok www=golden_digests_www_http_403 bake=golden_digests_same_origin_http_404"],
    ["only the embedded copy failing", { github: "ok", www: "ok", bake: 404 }, null],
  ] as const)("logs the load after %s", async (_name, states, detail) => {
    const sources = [
      ["github", URLS.github, URLS.githubSig],
      ["www", URLS.www, URLS.wwwSig],
      ["bake", URLS.bake, URLS.bakeSig],
    ] as const;
    for (const [which, url, sig] of sources) {
      const s = states[which];
      if (s === "ok") await serve(url, sig, manifest({ epoch: which === "github" ? 124 : 120 }));
      else served.set(url, { status: s, body: "" });
    }
    await loadGoldenDigests();
    expect(logs).toEqual(detail === null ? [] : [{ level: "warn", message: "golden allowlist loaded", detail }]);
  });

  test("an unsigned copy is used when no source has a signature, and logged as unsigned", async () => {
    served.set(URLS.github, { status: 404, body: "" });
    await serve(URLS.www, URLS.wwwSig, manifest({ epoch: 7 }), "none");
    served.set(URLS.bake, "throw");
    const c = await loadGoldenDigests();
    expect(summary(c)).toBe("velmora_fallback:7:unsigned");
    expect(logs.at(-1)?.detail).toBe("epoch=7 source=velmora_fallback sig=no github=golden_digests_github_http_404");
  });

  test("a signed copy wins over an unsigned one of a higher epoch", async () => {
    await serve(URLS.github, URLS.githubSig, manifest({ epoch: 200 }), "none");
    served.set(URLS.githubSigAlt, { status: 404, body: "" });
    await serve(URLS.www, URLS.wwwSig, manifest({ epoch: 100 }));
    expect(summary(await loadGoldenDigests())).toBe("velmora_fallback:100:signed");
  });

  test.each([
    ["on the website", "www", "golden_digests_www_bad_signature"],
    ["on GitHub", "github", "golden_digests_github_bad_signature"],
    ["on the embedded copy", "bake", "golden_digests_same_origin_bad_signature"],
  ] as const)("a bad signature %s fails the load rather than fall back to an unsigned copy", async (_name, which, want) => {
    const urls = { github: [URLS.github, URLS.githubSig], www: [URLS.www, URLS.wwwSig], bake: [URLS.bake, URLS.bakeSig] } as const;
    for (const [w, [url, sig]] of Object.entries(urls)) await serve(url, sig, manifest(), w === which ? "bad" : "none");
    served.set(URLS.githubSigAlt, { status: 404, body: "" });
    let err: unknown;
    await loadGoldenDigests().catch((e) => (err = e));
    expect(err).toBeInstanceOf(Error);
    expect(err).not.toBeInstanceOf(GoldenDigestsUnavailableError);
    expect((err as Error).message).toBe(want);
    expect(logs).toEqual([{ level: "error", message: "golden allowlist load failed", detail: want }]);
  });

  test("a bad signature does not stand against a verified copy", async () => {
    await serve(URLS.github, URLS.githubSig, manifest({ epoch: 130 }), "bad");
    await serve(URLS.www, URLS.wwwSig, manifest({ epoch: 120 }));
    expect(summary(await loadGoldenDigests())).toBe("velmora_fallback:120:signed");
  });

  test.each([
    ["another schema", { schema: "velmora-golden-digests-manifest/v2" }, "golden_digests_bad_schema_velmora-golden-digests-manifest/v2"],
    ["no schema", { schema: undefined }, "golden_digests_bad_schema_missing"],
    ["a schema that is not text", { schema: 1 }, "golden_digests_bad_schema_missing"],
    ["another key id", { key_id: "golden-digests-v2" }, "golden_digests_unexpected_key_id_golden-digests-v2"],
    ["no key id", { key_id: undefined }, "golden_digests_unexpected_key_id_missing"],
    ["a key id that is not text", { key_id: 7 }, "golden_digests_unexpected_key_id_missing"],
  ])("a copy with %s fails as unavailable with its code", async (_name, over, want) => {
    await serve(URLS.www, URLS.wwwSig, { ...manifest(), ...over });
    served.set(URLS.github, "throw");
    served.set(URLS.bake, "throw");
    let err: unknown;
    await loadGoldenDigests().catch((e) => (err = e));
    expect(err).toBeInstanceOf(GoldenDigestsUnavailableError);
    expect((err as Error).message).toBe(want);
  });

  test("a copy that is not JSON fails with the parser's message; nothing reachable fails with the bare code", async () => {
    served.set(URLS.www, { status: 200, body: "{ not json" });
    served.set(URLS.github, "throw");
    served.set(URLS.bake, "throw");
    let err: unknown;
    await loadGoldenDigests().catch((e) => (err = e));
    expect(err).toBeInstanceOf(GoldenDigestsUnavailableError);
    expect((err as Error).message).toMatch(/JSON/);
    served.set(URLS.www, "throw");
    err = undefined;
    await loadGoldenDigests().catch((e) => (err = e));
    expect(isGoldenDigestsUnavailable(err)).toBe(true);
    expect((err as Error).message).toBe("golden_digests_unavailable");
    expect(logs.at(-1)).toEqual({ level: "error", message: "golden allowlist load failed", detail: "golden_digests_unavailable" });
  });

  test("a signature that cannot be read, or not fetched, means an unsigned copy", async () => {
    for (const sigAnswer of [{ status: 200, body: "ab".repeat(63) + "a" }, "throw" as const, { status: 500, body: "ab".repeat(64) }]) {
      invalidateGoldenDigestsLoadCache();
      served.clear();
      await serve(URLS.www, URLS.wwwSig, manifest());
      served.set(URLS.wwwSig, sigAnswer);
      served.set(URLS.github, "throw");
      served.set(URLS.bake, "throw");
      const c = await loadGoldenDigests();
      expect(summary(c)).toBe("velmora_fallback:124:unsigned");
    }
  });
});

describe("GitHub's signature files", () => {
  const githubOnly = () => {
    served.set(URLS.www, "throw");
    served.set(URLS.bake, "throw");
  };
  const manifestFetches = () => requested.filter((u) => u === URLS.github).length;

  test("the second file is tried when the first is missing; a verified copy ends the loop", async () => {
    githubOnly();
    const s = await signed(manifest());
    served.set(URLS.github, { status: 200, body: s.doc });
    served.set(URLS.githubSigAlt, { status: 200, body: s.sig });
    expect(summary(await loadGoldenDigests())).toBe("github:124:signed");
    expect(requested.filter((u) => u.startsWith(RELEASE))).toEqual([URLS.github, URLS.githubSig, URLS.github, URLS.githubSigAlt]);
  });

  test("a signature file named by the caller is tried first, and blank or repeated names are dropped", async () => {
    githubOnly();
    const s = await signed(manifest());
    served.set(URLS.github, { status: 200, body: s.doc });
    served.set(URLS.githubSig, { status: 200, body: s.sig });
    await loadGoldenDigests({ githubSigUrl: URLS.githubSigAlt });
    expect(requested.filter((u) => u.startsWith(RELEASE))).toEqual([URLS.github, URLS.githubSigAlt, URLS.github, URLS.githubSig]);
    requested.length = 0;
    await loadGoldenDigests({ githubSigUrl: "  " });
    expect(requested.filter((u) => u.startsWith(RELEASE))).toEqual([URLS.github, URLS.githubSig]);
    requested.length = 0;
    await loadGoldenDigests({ githubSigUrl: URLS.githubSig });
    expect(requested.filter((u) => u.startsWith(RELEASE))).toEqual([URLS.github, URLS.githubSig]);
  });

  test.each([
    ["a bad signature", async () => served.set(URLS.githubSig, { status: 200, body: (await signed(manifest(), otherKey)).sig }), 1],
    ["an HTTP failure", async () => served.set(URLS.github, { status: 500, body: "" }), 1],
    ["another schema", async () => served.set(URLS.github, { status: 200, body: JSON.stringify({ ...manifest(), schema: "x" }) }), 1],
    ["another key id", async () => served.set(URLS.github, { status: 200, body: JSON.stringify({ ...manifest(), key_id: "x" }) }), 1],
    ["a refused request", async () => served.set(URLS.github, "throw"), 1],
    ["a copy that is not JSON", async () => served.set(URLS.github, { status: 200, body: "{" }), 2],
    ["a missing signature", async () => served.set(URLS.githubSig, { status: 404, body: "" }), 2],
  ])("%s on the first file: %s manifest fetches", async (_name, plant, fetches) => {
    githubOnly();
    const s = await signed(manifest());
    served.set(URLS.github, { status: 200, body: s.doc });
    served.set(URLS.githubSig, { status: 200, body: s.sig });
    served.set(URLS.githubSigAlt, { status: 404, body: "" });
    await plant();
    await loadGoldenDigests().catch(() => {});
    expect(manifestFetches()).toBe(fetches);
  });
});

describe("when the load decides", () => {
  function held() {
    let release: (a: { status: number; body: string }) => void = () => {};
    const p = new Promise<{ status: number; body: string }>((r) => (release = r));
    return { p, release };
  }

  test("a verified website copy with the embedded read done decides without waiting for GitHub; GitHub's late copy is ignored", async () => {
    const gh = held();
    served.set(URLS.github, gh.p);
    await serve(URLS.www, URLS.wwwSig, manifest({ epoch: 124 }));
    served.set(URLS.bake, { status: 404, body: "" });
    expect(summary(await loadGoldenDigests())).toBe("velmora_fallback:124:signed");
    // GitHub answers late, unsigned: its loop ends there instead of trying the next signature file.
    const late = await signed(manifest({ epoch: 999 }));
    served.set(URLS.githubSig, { status: 404, body: "" });
    served.set(URLS.githubSigAlt, { status: 200, body: late.sig });
    gh.release({ status: 200, body: late.doc });
    await new Promise((r) => setTimeout(r, 20));
    expect(requested).not.toContain(URLS.githubSigAlt);
    expect(summary(await loadGoldenDigests())).toBe("velmora_fallback:124:signed");
  });

  test.each([
    ["only an embedded verified copy waits for GitHub", "github", [URLS.github, URLS.githubSig], [URLS.www, URLS.wwwSig], [URLS.bake, URLS.bakeSig], 125, "github:125:signed"],
    ["a verified website copy waits for the embedded read", "bake", [URLS.bake, URLS.bakeSig], [URLS.github, URLS.githubSig], [URLS.www, URLS.wwwSig], 126, "local:126:signed"],
  ] as const)("%s", async (_name, _which, [heldUrl, heldSig], [downUrl], [readyUrl, readySig], lateEpoch, want) => {
    const late = held();
    served.set(heldUrl, late.p);
    served.set(downUrl, { status: 404, body: "" });
    await serve(readyUrl, readySig, manifest({ epoch: 124 }));
    let settled = false;
    const load = loadGoldenDigests().then((c) => ((settled = true), c));
    await new Promise((r) => setTimeout(r, 20));
    expect(settled).toBe(false);
    const s = await signed(manifest({ epoch: lateEpoch }));
    served.set(heldSig, { status: 200, body: s.sig });
    late.release({ status: 200, body: s.doc });
    expect(summary(await load)).toBe(want);
  });
});

describe("the shared load and its cache", () => {
  beforeEach(async () => {
    await serve(URLS.github, URLS.githubSig, manifest());
    await serve(URLS.www, URLS.wwwSig, manifest());
    await serve(URLS.bake, URLS.bakeSig, manifest());
  });
  const githubLoads = () => requested.filter((u) => u === URLS.github).length;

  test("a network copy is kept for a minute, then loaded again", async () => {
    await loadGoldenDigests();
    clock = NOW + 59_999;
    await loadGoldenDigests();
    expect(githubLoads()).toBe(1);
    clock = NOW + 60_000;
    await loadGoldenDigests();
    expect(githubLoads()).toBe(2);
  });

  test("a clock that went back does not use the cache", async () => {
    await loadGoldenDigests();
    clock = NOW - 1;
    await loadGoldenDigests();
    expect(githubLoads()).toBe(2);
  });

  test("loads started together share one; the cache is dropped on demand", async () => {
    const [a, b] = await Promise.all([loadGoldenDigests(), loadGoldenDigests()]);
    expect(a).toBe(b);
    expect(githubLoads()).toBe(1);
    invalidateGoldenDigestsLoadCache();
    await loadGoldenDigests();
    expect(githubLoads()).toBe(2);
  });

  test.each([
    ["githubUrl", { githubUrl: URLS.github }],
    ["githubSigUrl", { githubSigUrl: URLS.githubSig }],
    ["wwwUrl", { wwwUrl: URLS.www }],
    ["wwwSigUrl", { wwwSigUrl: URLS.wwwSig }],
  ])("a load with its own %s is neither shared nor cached", async (_name, options) => {
    await Promise.all([loadGoldenDigests(options), loadGoldenDigests(options)]);
    expect(githubLoads()).toBe(2);
    await loadGoldenDigests();
    expect(githubLoads()).toBe(3);
  });

  test.each([
    ["with the embedded copy (not cached)", false],
    ["failing", true],
  ])("a load dropped while in flight and then ending %s does not end the newer load's sharing", async (_ending, fails) => {
    // The first load settles while the second one is still running.
    let releaseFirst: () => void = () => {};
    const first = new Promise<void>((r) => (releaseFirst = r));
    const doc = served.get(URLS.github) as { status: number; body: string };
    served.set(URLS.www, { status: 404, body: "" });
    if (fails) served.delete(URLS.bake);
    served.set(URLS.github, first.then(() => ({ status: 404, body: "" })));
    const a = loadGoldenDigests();
    // Dropped while it waits for GitHub.
    await vi.waitFor(() => expect(requested).toContain(URLS.github));
    invalidateGoldenDigestsLoadCache();
    let releaseSecond: () => void = () => {};
    const second = new Promise<void>((r) => (releaseSecond = r));
    served.set(URLS.github, second.then(() => doc));
    const b = loadGoldenDigests();
    releaseFirst();
    if (fails) await expect(a).rejects.toBeInstanceOf(GoldenDigestsUnavailableError);
    else expect(summary(await a)).toBe("local:124:signed");
    const c = loadGoldenDigests();
    expect(c).toBe(b);
    releaseSecond();
    expect(summary(await c)).toBe("github:124:signed");
    expect(requested.filter((u) => u === URLS.github)).toHaveLength(2);
  });

  test("a failed load is not kept: the next one loads again", async () => {
    served.clear();
    await expect(loadGoldenDigests()).rejects.toBeInstanceOf(GoldenDigestsUnavailableError);
    await serve(URLS.github, URLS.githubSig, manifest());
    expect(summary(await loadGoldenDigests())).toBe("github:124:signed");
  });

  test("the options' addresses are the ones fetched", async () => {
    const alt = { githubUrl: `${GITHUB}/mirror/g.json`, githubSigUrl: `${GITHUB}/mirror/g.sig`, wwwUrl: `${WEBSITE}/m.json`, wwwSigUrl: `${WEBSITE}/m.sig` };
    await serve(alt.githubUrl, alt.githubSigUrl, manifest({ epoch: 150 }));
    await serve(alt.wwwUrl, alt.wwwSigUrl, manifest({ epoch: 151 }));
    expect(summary(await loadGoldenDigests(alt))).toBe("velmora_fallback:151:signed");
    expect(requested).toEqual(expect.arrayContaining(Object.values(alt)));
    expect(requested).not.toContain(URLS.www);
  });
});

describe("a pin miss", () => {
  const engineRow = { golden_version: "g1", launch_digest: A };
  const opts = { role: "engine", goldenVersions: ["g1"], measurement: { launch_digest: A }, requireSignature: true };
  async function publish(rows: GoldenRow[], epoch = 124) {
    for (const [u, s] of [
      [URLS.github, URLS.githubSig],
      [URLS.www, URLS.wwwSig],
      [URLS.bake, URLS.bakeSig],
    ] as const)
      await serve(u, s, manifest({ epoch }, { active: rows }));
    for (const u of [URLS.www, URLS.bake]) slow.add(u); // GitHub's copy is the one chosen
  }

  test.each([
    ["a version not yet on the allowlist", [{ golden_version: "g0", launch_digest: A }], "golden_version_g1_not_on_allowlist_for_engine/sev-snp-cvm_epoch_124_source_github"],
    ["a measurement not yet on the allowlist", [{ golden_version: "g1", launch_digest: B }], "challenge_measurement_mismatch_golden_g1_epoch_124_source_github"],
  ])("after %s loads the allowlist again once", async (_name, rows, message) => {
    await publish(rows);
    await loadGoldenDigests(); // cached now
    await publish([engineRow]);
    const r = await assertAnyGoldenPin(opts);
    expect(r.matchedGoldenVersion).toBe("g1");
    expect(logs).toContainEqual({ level: "warn", message: "golden allowlist pin miss; refetching", detail: `${message} epoch_124_source_github` });
    expect(requested.filter((u) => u === URLS.github)).toHaveLength(2);
  });

  test("the allowlist search refetches too, and the second answer stands", async () => {
    await publish([{ golden_version: "g1", launch_digest: B }]);
    await loadGoldenDigests();
    expect(await failure(assertLaunchDigestOnSignedGoldenAllowlist(opts))).toBe("challenge_measurement_mismatch_golden_allowlist_engine/sev-snp-cvm_epoch_124_source_github");
    expect(requested.filter((u) => u === URLS.github)).toHaveLength(2);
  });

  test("other failures, and a caller's own loader, get no refetch", async () => {
    await publish([engineRow], 100);
    storage.set(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY, "101");
    expect(await failure(assertAnyGoldenPin(opts))).toMatch(/^golden_digests_epoch_rollback_100_below_101_/);
    expect(requested.filter((u) => u === URLS.github)).toHaveLength(1);
    let loads = 0;
    const own = async () => (loads++, copyOf(manifest({}, { active: [{ golden_version: "g1", launch_digest: B }] })));
    expect(await failure(assertAnyGoldenPin({ ...opts, load: own }))).toMatch(/^challenge_measurement_mismatch_golden_g1_/);
    expect(loads).toBe(1);
    expect(logs.filter((l) => l.message.includes("pin miss"))).toEqual([]);
  });
});
