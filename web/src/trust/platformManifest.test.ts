// The platform-binaries manifest, input by input: which releases a manifest admits and when,
// the engine policy taken from it, the document checks, and the loader's sources, signature,
// epoch floor, requests and the effects of a verified copy on stored trust.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ed25519 } from "@noble/curves/ed25519";
import { toHex, utf8 } from "./bytes";
import { configureTrustPorts, resetTrustPorts } from "./ports";
import {
  PLATFORM_BINARIES_EPOCH_FLOOR_KEY,
  admissibleEngineReleases,
  admissibleGatewayReleases,
  enginePolicyFromManifest,
  findEngineRelease,
  findGatewayRelease,
  loadPlatformBinariesManifest,
  manifestSignatureUrl,
  platformManifestUrl,
  releaseGoldenPins,
  retiredGracePeriodDays,
  setManifestStoreEffects,
  validatePlatformManifest,
  type ManifestStoreEffects,
  type PlatformBinariesManifest,
  type PlatformRelease,
} from "./platformManifest";
import {
  effectiveEvidenceAgeMs,
  setEvidenceAgeFromManifest,
  sweepStoredTrustByAllowlist,
  sweepStoredTrustByEvidenceAge,
} from "./store";

const DAY = 86_400_000;
const NOW = Date.parse("2026-12-18T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const H = (c: string) => c.repeat(64);

const manifestOf = (over: {
  gateway?: { active?: PlatformRelease[]; retired?: PlatformRelease[] };
  engine?: { active?: PlatformRelease[]; retired?: PlatformRelease[] };
  grace?: unknown;
  epoch?: unknown;
  extra?: Record<string, unknown>;
}): PlatformBinariesManifest => ({
  schema: "velmora-platform-binaries/v1",
  keyId: "platform-binaries-v1",
  ...(over.epoch !== undefined ? { epoch: over.epoch } : {}),
  ...(over.grace !== undefined ? { retiredGracePeriodDays: over.grace } : {}),
  components: { gateway: over.gateway ?? { active: [], retired: [] }, engine: over.engine ?? { active: [], retired: [] } },
  ...(over.extra ?? {}),
});

describe("retired releases and their grace period", () => {
  test.each([
    ["30 days by default", undefined, 30],
    ["the manifest's own period", 5, 5],
    ["zero days", 0, 0],
    ["a negative period means the default", -1, 30],
    ["a period that is not finite means the default", Number.POSITIVE_INFINITY, 30],
    ["a period that is not a number means the default", "7", 30],
  ])("%s", (_n, grace, days) => {
    expect(retiredGracePeriodDays(manifestOf({ grace }))).toBe(days);
  });

  test.each([
    ["retired 29 days ago, grace 30", { retiredAt: ago(29 * DAY) }, undefined, "retired_grace"],
    ["retired exactly 30 days ago", { retiredAt: ago(30 * DAY) }, undefined, "retired_grace"],
    ["retired 30 days and 1 ms ago", { retiredAt: ago(30 * DAY + 1) }, undefined, null],
    ["retired 31 days ago", { retiredAt: ago(31 * DAY) }, undefined, null],
    ["retired 4 days ago, grace 5", { retiredAt: ago(4 * DAY) }, 5, "retired_grace"],
    ["retired 6 days ago, grace 5", { retiredAt: ago(6 * DAY) }, 5, null],
    ["retired without a time", {}, undefined, null],
    ["retired at a time that does not parse", { retiredAt: "soon" }, undefined, null],
  ] as [string, Partial<PlatformRelease>, number | undefined, string | null][])("a gateway %s: %s", (_n, release, grace, source) => {
    const m = manifestOf({ grace, gateway: { active: [], retired: [{ binarySha256: H("a"), ...release }] } });
    expect(findGatewayRelease(m, H("a"), NOW)?.source ?? null).toBe(source);
    expect(admissibleGatewayReleases(m, NOW).length).toBe(source === null ? 0 : 1);
    const e = manifestOf({ grace, engine: { active: [], retired: [{ binarySha256: H("a"), ...release }] } });
    expect(admissibleEngineReleases(e, NOW).length).toBe(source === null ? 0 : 1);
  });

  test("admissible lists hold the active releases, then the admissible retired ones, in document order", () => {
    const rel = (v: string, retiredDaysAgo?: number): PlatformRelease => ({
      version: v,
      ...(retiredDaysAgo !== undefined ? { retiredAt: ago(retiredDaysAgo * DAY) } : {}),
    });
    const parts = { active: [rel("a1"), rel("a2")], retired: [rel("r1", 1), rel("r2", 40), rel("r3", 2)] };
    const versions = (rs: PlatformRelease[]) => rs.map((r) => r.version);
    expect(versions(admissibleGatewayReleases(manifestOf({ gateway: parts }), NOW))).toEqual(["a1", "a2", "r1", "r3"]);
    expect(versions(admissibleEngineReleases(manifestOf({ engine: parts }), NOW))).toEqual(["a1", "a2", "r1", "r3"]);
    // Lists that are missing or not lists, and members that are not records, count as none.
    const odd = manifestOf({ gateway: { active: "x" as never }, engine: { active: [null, 3, rel("e")] as never, retired: undefined } });
    expect(versions(admissibleGatewayReleases(odd, NOW))).toEqual([]);
    expect(versions(admissibleEngineReleases(odd, NOW))).toEqual(["e"]);
  });
});

describe("release lookups", () => {
  const m = manifestOf({
    gateway: {
      active: [{ version: "g1", binarySha256: H("A") }, { version: "g2", binarySha256: H("b") }, { version: "blank" }],
      retired: [
        { version: "old", binarySha256: H("c"), retiredAt: ago(40 * DAY) },
        { version: "old-again", binarySha256: H("c"), retiredAt: ago(1 * DAY) },
        { version: "r", binarySha256: H("d"), retiredAt: ago(1 * DAY) },
        { version: "r-active-too", binarySha256: H("b"), retiredAt: ago(1 * DAY) },
      ],
    },
  });
  test.each([
    ["an active hash in another letter case", ` ${H("a")} `, "g1", "active"],
    ["the second active hash", H("B"), "g2", "active"],
    ["a hash that is active and retired: active wins", H("b"), "g2", "active"],
    ["a retired hash in its grace period", H("d"), "r", "retired_grace"],
    ["a retired hash whose first entry is past its grace (later entries are not read)", H("c"), null, null],
    ["an unknown hash", H("e"), null, null],
    ["an empty hash, even beside a release without one", "", null, null],
  ])("gateway: %s", (_n, hash, version, source) => {
    const found = findGatewayRelease(m, hash, NOW);
    expect(found ? [found.release.version, found.source] : [null, null]).toEqual([version, source]);
  });

  const engines = manifestOf({
    engine: {
      active: [
        { version: "1.0", binarySha256: H("a") },
        { version: "2.0", binarySha256: H("A") },
        { version: "3.0", binarySha256: H("b") },
        { version: "none" },
      ],
      retired: [{ version: "9.0", binarySha256: H("c"), retiredAt: ago(1 * DAY) }],
    },
  });
  test.each([
    ["the attested version among equal hashes", H("a"), " 2.0 ", "2.0"],
    ["no version: the first equal hash", H("A"), undefined, "1.0"],
    ["an unknown version: the first equal hash", H("a"), "7.0", "1.0"],
    ["a hash of one release", ` ${H("B")}`, "", "3.0"],
    ["a retired release is not consulted", H("c"), "9.0", null],
    ["an empty hash matches no release without one", "", "none", null],
  ])("engine: %s", (_n, hash, engineVersion, version) => {
    expect(findEngineRelease({ manifest: engines, engineBinarySha256: hash, engineVersion })?.version ?? null).toBe(version);
  });

  test.each([
    ["goldenVersions, then goldenVersion, trimmed, repeats dropped", { goldenVersions: [" a ", "b", "a"], goldenVersion: "b" }, ["a", "b"]],
    ["only goldenVersion", { goldenVersion: " g-1 " }, ["g-1"]],
    ["blanks and non-texts dropped", { goldenVersions: ["", "  ", 3 as never, "x"], goldenVersion: "" }, ["x"]],
    ["goldenVersions that is not a list", { goldenVersions: "a" as never, goldenVersion: "c" }, ["c"]],
    ["neither", {}, []],
  ] as [string, Partial<PlatformRelease>, string[]][])("golden pins: %s", (_n, release, pins) => {
    expect(releaseGoldenPins(release)).toEqual(pins);
  });
});

describe("engine policy from the manifest", () => {
  test.each([
    ["the first active engine's policy", [{ attestationPolicyId: " p-engine " }, { attestationPolicyId: "p-2" }], [{ attestationPolicyId: "p-gw" }], "p-engine"],
    ["no engine policy: the first admissible gateway's", [{ attestationPolicyId: "" }], [{ attestationPolicyId: "p-gw" }], "p-gw"],
    ["no active engine: the gateway's", [], [{ attestationPolicyId: "p-gw" }], "p-gw"],
    ["neither: the default", [{}], [{}], "velmora-cpu-tee-v1"],
    ["no engine policy and no gateway release: the default", [{}], [], "velmora-cpu-tee-v1"],
  ] as [string, PlatformRelease[], PlatformRelease[], string][])("%s", (_n, engineActive, gatewayActive, policyId) => {
    const m = manifestOf({ engine: { active: engineActive }, gateway: { active: gatewayActive } });
    expect(enginePolicyFromManifest(m, NOW).policyId).toBe(policyId);
  });

  test("the gateway's policy comes from an admissible retired release when no active one has it", () => {
    const m = manifestOf({
      gateway: { active: [], retired: [{ attestationPolicyId: "too-old", retiredAt: ago(31 * DAY) }, { attestationPolicyId: "p-r", retiredAt: ago(DAY) }] },
    });
    expect(enginePolicyFromManifest(m, NOW).policyId).toBe("p-r");
  });

  test("the hash sets hold lower-cased, non-blank hashes of active engines and admissible gateways; quotes may be 24 hours old", () => {
    const m = manifestOf({
      engine: {
        active: [{ binarySha256: ` ${H("A")} ` }, { binarySha256: "" }, { binarySha256: H("b") }],
        retired: [{ binarySha256: H("c"), retiredAt: ago(DAY) }],
      },
      gateway: {
        active: [{ binarySha256: H("D") }, {}],
        retired: [{ binarySha256: H("e"), retiredAt: ago(DAY) }, { binarySha256: H("f"), retiredAt: ago(31 * DAY) }],
      },
    });
    const p = enginePolicyFromManifest(m, NOW);
    expect([...p.allowedEngineBinarySha256!]).toEqual([H("a"), H("b")]);
    expect([...p.allowedGatewayBinarySha256!]).toEqual([H("d"), H("e")]);
    expect([...p.allowedVllmBinarySha256!]).toEqual([]);
    expect(p.maxQuoteAgeMs).toBe(24 * 60 * 60 * 1000);
  });
});

describe("the document's own checks", () => {
  const ok = () => manifestOf({}) as unknown as Record<string, unknown>;
  test.each([
    ["not an object", [], "platform_manifest_not_an_object"],
    ["null", null, "platform_manifest_not_an_object"],
    ["another schema", { ...ok(), schema: "velmora-platform-binaries/v2" }, "platform_manifest_bad_schema_velmora-platform-binaries/v2"],
    ["no schema", { ...ok(), schema: undefined }, "platform_manifest_bad_schema_missing"],
    ["a schema that is not text", { ...ok(), schema: 1 }, "platform_manifest_bad_schema_missing"],
    ["no components", { ...ok(), components: undefined }, "platform_manifest_missing_components"],
    ["no gateway component", { ...ok(), components: { engine: {} } }, "platform_manifest_missing_components"],
    ["no engine component", { ...ok(), components: { gateway: {} } }, "platform_manifest_missing_components"],
    ["an engine component that is a list", { ...ok(), components: { gateway: {}, engine: [] } }, "platform_manifest_missing_components"],
    ["another key id", { ...ok(), keyId: " platform-binaries-v2 " }, "platform_manifest_unexpected_key_id_platform-binaries-v2"],
  ])("%s is refused", (_n, doc, message) => {
    expect(() => validatePlatformManifest(doc)).toThrow(message);
  });
  test.each([
    ["its own key id", "platform-binaries-v1"],
    ["its own key id with blanks", " platform-binaries-v1 "],
    ["a key id of blanks", "   "],
    ["no key id", undefined],
  ])("%s is accepted", (_n, keyId) => {
    expect(validatePlatformManifest({ ...ok(), keyId }).schema).toBe("velmora-platform-binaries/v1");
  });
});

describe("addresses", () => {
  test.each([
    ["https://gw.test", "https://gw.test/v1/platform/binaries/manifest"],
    ["https://gw.test/", "https://gw.test/v1/platform/binaries/manifest"],
    ["https://gw.test/v1//", "https://gw.test/v1/platform/binaries/manifest"],
  ])("the manifest of gateway %s is at %s", (base, url) => {
    expect(platformManifestUrl(base)).toBe(url);
  });
  test("the signature is beside the manifest, trailing slashes removed", () => {
    expect(manifestSignatureUrl("https://a.test/m.json//")).toBe("https://a.test/m.json.sig");
    expect(manifestSignatureUrl("https://a.test/m.json")).toBe("https://a.test/m.json.sig");
  });
});

// ---- The loader ----------------------------------------------------------------------------------

const GW = "https://gw.test";
const GW_URL = `${GW}/v1/platform/binaries/manifest`;
const DIRECT = "https://direct.test/manifest.json";
const secret = new Uint8Array(32).fill(9);
const KEY = toHex(ed25519.getPublicKey(secret));

type Answer = { status?: number; body?: string } | "network-error" | "hang";
interface Request {
  url: string;
  init: RequestInit;
}

describe("loading the manifest", () => {
  const storage = new Map<string, string>();
  let answers: Map<string, Answer>;
  let requests: Request[];
  let effects: { calls: string[]; allowlist: Parameters<ManifestStoreEffects["sweepStoredTrustByAllowlist"]>[0] | null; ageSweep: [number, number] | null };

  const signed = (doc: unknown, key = secret) => {
    const text = JSON.stringify(doc);
    return { body: text, sig: toHex(ed25519.sign(utf8(text), key)) };
  };
  const serve = (url: string, doc: unknown, sig: "good" | "bad" | "missing" | "short" = "good") => {
    const s = signed(doc, sig === "bad" ? new Uint8Array(32).fill(1) : secret);
    answers.set(url, { body: s.body });
    if (sig === "missing") answers.set(`${url}.sig`, { status: 404 });
    else answers.set(`${url}.sig`, { body: sig === "short" ? s.sig.slice(2) : `${s.sig}\n` });
  };

  beforeEach(() => {
    storage.clear();
    answers = new Map();
    requests = [];
    effects = { calls: [], allowlist: null, ageSweep: null };
    configureTrustPorts({
      now: () => NOW,
      isDesktop: () => true,
      accessToken: async () => "tok-1",
      storageGet: (k) => storage.get(k) ?? null,
      storageSet: (k, v) => void storage.set(k, v),
      storageRemove: (k) => void storage.delete(k),
      fetch: ((url: string, init: RequestInit) => {
        requests.push({ url, init });
        const a = answers.get(url) ?? { status: 404 };
        if (a === "network-error") return Promise.reject(new TypeError("Failed to fetch"));
        if (a === "hang")
          return new Promise((_r, reject) => init.signal?.addEventListener("abort", () => reject(new DOMException("Aborted", "AbortError"))));
        return Promise.resolve(new Response(a.body ?? "", { status: a.status ?? 200 }));
      }) as typeof fetch,
      deployment: { platformBinariesKeyHex: KEY, gatewayBase: () => GW },
    });
    setManifestStoreEffects({
      setEvidenceAgeFromManifest: () => void effects.calls.push("evidence-age"),
      effectiveEvidenceAgeMs: () => 1234,
      sweepStoredTrustByEvidenceAge: (limit, now) => {
        effects.calls.push("age-sweep");
        effects.ageSweep = [limit, now];
        return 0;
      },
      sweepStoredTrustByAllowlist: (sets) => {
        effects.calls.push("allowlist-sweep");
        effects.allowlist = sets;
        return 0;
      },
    });
  });
  afterEach(() => {
    setManifestStoreEffects({ setEvidenceAgeFromManifest, effectiveEvidenceAgeMs, sweepStoredTrustByEvidenceAge, sweepStoredTrustByAllowlist });
    resetTrustPorts();
    vi.useRealTimers();
  });

  const load = (opts: Parameters<typeof loadPlatformBinariesManifest>[0] = { gatewayBaseUrl: GW }) => loadPlatformBinariesManifest(opts);
  const failure = async (opts?: Parameters<typeof loadPlatformBinariesManifest>[0]) => {
    try {
      await load(opts);
    } catch (e) {
      return (e as Error).message;
    }
    return "ok";
  };
  // "absent": a copy without an epoch.
  const doc = (epoch: unknown = 90, extra: Record<string, unknown> = {}) => manifestOf({ epoch: epoch === "absent" ? undefined : epoch, extra });

  test("a signed gateway copy is the result; its requests carry the token, cookies, Accept and no cache", async () => {
    serve(GW_URL, doc(90, { marker: "gw" }));
    expect((await load()).marker).toBe("gw");
    expect(requests.map((r) => r.url)).toEqual([GW_URL, `${GW_URL}.sig`]);
    const [m, s] = requests.map((r) => ({ ...r.init, headers: r.init.headers as Record<string, string> }));
    expect(m).toMatchObject({ cache: "no-store", credentials: "include", headers: { Accept: "application/json", Authorization: "Bearer tok-1" } });
    expect(s).toMatchObject({ cache: "no-store", credentials: "include", headers: { Accept: "text/plain", Authorization: "Bearer tok-1" } });
    expect(m!.signal).toBeInstanceOf(AbortSignal);
  });

  test("signed out, the gateway is asked without an Authorization header", async () => {
    configureTrustPorts({ accessToken: async () => "" });
    serve(GW_URL, doc());
    await load();
    expect(requests.every((r) => !("Authorization" in (r.init.headers as Record<string, string>)))).toBe(true);
  });

  test("outside the desktop a direct address is read without credentials", async () => {
    configureTrustPorts({ isDesktop: () => false });
    serve(DIRECT, doc(90, { marker: "direct" }));
    expect((await load({ url: DIRECT })).marker).toBe("direct");
    expect(requests.map((r) => [r.url, r.init.credentials, "Authorization" in (r.init.headers as Record<string, string>)])).toEqual([
      [DIRECT, "omit", false],
      [`${DIRECT}.sig`, "omit", false],
    ]);
  });

  test.each([
    ["the gateway's signature answers 404", "missing", "platform_manifest_signature_unverified_bundled"],
    ["the gateway's signature is one byte short", "short", "platform_manifest_signature_unverified_bundled"],
    ["the gateway's copy has a wrong signature", "bad", "platform_manifest_bad_signature"],
  ] as const)("on the desktop, %s: %s", async (_n, sig, message) => {
    serve(GW_URL, doc(), sig);
    expect(await failure()).toBe(message);
    expect(storage.has(PLATFORM_BINARIES_EPOCH_FLOOR_KEY)).toBe(false);
    expect(effects.calls).toEqual([]);
  });

  test.each([
    ["HTTP 500", { status: 500 }, "platform_manifest_signature_unverified_bundled"],
    ["a network failure", "network-error", "platform_manifest_signature_unverified_bundled"],
    ["a body that is not JSON", { body: "{" }, "platform_manifest_signature_unverified_bundled"],
  ] as [string, Answer, string][])("on the desktop, a gateway copy with %s leaves the embedded copy, which is refused", async (_n, answer, message) => {
    answers.set(GW_URL, answer);
    expect(await failure()).toBe(message);
  });

  test.each([
    ["HTTP 503", { status: 503 }, "platform_manifest_fetch_failed: HTTP 503"],
    ["HTTP 199", { status: 199 }, "platform_manifest_fetch_failed: HTTP 199"],
    ["HTTP 300", { status: 300 }, "platform_manifest_fetch_failed: HTTP 300"],
    ["a network failure", "network-error", "Failed to fetch"],
    ["a document of another kind", { body: JSON.stringify({ schema: "x" }) }, "platform_manifest_bad_schema_x"],
  ] as [string, Answer, string][])("outside the desktop, the only copy failing with %s gives its own error", async (_n, answer, message) => {
    configureTrustPorts({ isDesktop: () => false });
    answers.set(DIRECT, answer);
    // Response() refuses statuses outside 200-599; such answers are made by hand.
    if (typeof answer === "object" && (answer.status ?? 200) < 200) {
      configureTrustPorts({ fetch: (async () => ({ status: 199, arrayBuffer: async () => new ArrayBuffer(0) })) as unknown as typeof fetch });
    }
    expect(await failure({ url: DIRECT })).toBe(message);
  });

  test("HTTP 200 and 299 are answers; a copy that comes after 20 seconds of silence is a timeout", async () => {
    configureTrustPorts({ isDesktop: () => false });
    const s = signed(doc());
    for (const status of [200, 299]) {
      answers.set(DIRECT, { status, body: s.body });
      answers.set(`${DIRECT}.sig`, { status, body: s.sig });
      expect(await failure({ url: DIRECT })).toBe("ok");
    }
    vi.useFakeTimers();
    // A finished request leaves no timer behind.
    expect(await failure({ url: DIRECT })).toBe("ok");
    expect(vi.getTimerCount()).toBe(0);
    answers.set(DIRECT, "hang");
    const p = failure({ url: DIRECT });
    await vi.advanceTimersByTimeAsync(19_999);
    expect(requests.at(-1)!.init.signal!.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await p).toBe("platform_manifest_fetch_failed: timeout");
  });

  test("outside the desktop without a source nothing is fetched", async () => {
    configureTrustPorts({ isDesktop: () => false });
    expect(await failure({})).toBe("platform_manifest_fetch_failed");
    expect(await failure({ url: "  " })).toBe("platform_manifest_fetch_failed");
    expect(requests).toEqual([]);
  });

  test("a direct address equal to the gateway's is read once; on the desktop a direct address is not read", async () => {
    configureTrustPorts({ isDesktop: () => false });
    serve(GW_URL, doc(), "missing");
    expect(await failure({ gatewayBaseUrl: GW, url: GW_URL })).toBe("platform_manifest_signature_unverified_gateway");
    expect(requests.map((r) => r.url)).toEqual([GW_URL, `${GW_URL}.sig`]);
    configureTrustPorts({ isDesktop: () => true });
    requests = [];
    serve(DIRECT, doc());
    expect(await failure({ gatewayBaseUrl: GW, url: DIRECT })).toBe("platform_manifest_signature_unverified_bundled");
    expect(requests.map((r) => r.url)).not.toContain(DIRECT);
  });

  test("outside the desktop a bad gateway signature is not hidden by an unsigned direct copy, but a signed one is accepted", async () => {
    configureTrustPorts({ isDesktop: () => false });
    serve(GW_URL, doc(), "bad");
    serve(DIRECT, doc(90, { marker: "direct" }), "missing");
    expect(await failure({ gatewayBaseUrl: GW, url: DIRECT })).toBe("platform_manifest_bad_signature");
    serve(DIRECT, doc(90, { marker: "direct" }));
    expect((await load({ gatewayBaseUrl: GW, url: DIRECT })).marker).toBe("direct");
  });

  test("without a required signature and without a floor, the first unsigned copy is the result", async () => {
    configureTrustPorts({ isDesktop: () => false });
    serve(GW_URL, doc(90, { marker: "gw" }), "missing");
    serve(DIRECT, doc(90, { marker: "direct" }), "missing");
    expect((await load({ gatewayBaseUrl: GW, url: DIRECT, requireSignature: false })).marker).toBe("gw");
    expect(effects.calls).toEqual([]);
    expect(storage.has(PLATFORM_BINARIES_EPOCH_FLOOR_KEY)).toBe(false);
    // Once a floor exists, a signature is required all the same.
    storage.set(PLATFORM_BINARIES_EPOCH_FLOOR_KEY, "80");
    expect(await failure({ gatewayBaseUrl: GW, url: DIRECT, requireSignature: false })).toBe("platform_manifest_signature_unverified_gateway");
    // A stored floor that is blank or not a number is no floor.
    for (const blankFloor of [" ", "abc"]) {
      storage.set(PLATFORM_BINARIES_EPOCH_FLOOR_KEY, blankFloor);
      expect((await load({ url: DIRECT, requireSignature: false })).marker).toBe("direct");
    }
    expect(await failure({ url: DIRECT })).toBe("platform_manifest_signature_unverified_direct_url");
    // On the desktop the embedded copy is the candidate that remains.
    configureTrustPorts({ isDesktop: () => true });
    storage.clear();
    expect((await load({ gatewayBaseUrl: GW, requireSignature: false })).epoch).toBe(84);
  });

  test.each([
    ["no floor: the copy's epoch is stored", null, 90, "ok", "90"],
    ["a lower floor is raised", "85", 90, "ok", "90"],
    ["an equal floor stays", "90", 90, "ok", "90"],
    ["a copy below the floor is a rollback", "91", 90, "platform_manifest_epoch_rollback_90_below_91", "91"],
    ["a copy without an epoch is a rollback once a floor exists", "85", "absent", "platform_manifest_epoch_rollback_missing_below_85", "85"],
    ["an epoch that is not a number is missing", "85", "95", "platform_manifest_epoch_rollback_missing_below_85", "85"],
    ["without a floor a copy without an epoch is accepted and sets none", null, "absent", "ok", null],
    ["a stored floor that is not a number counts as none", "abc", 70, "ok", "70"],
    ["a blank stored floor counts as none", " ", 70, "ok", "70"],
    ["a fractional floor is compared as it is", "89.5", 89, "platform_manifest_epoch_rollback_89_below_89.5", "89.5"],
    ["a floor of 0 holds against a copy without an epoch", "0", "absent", "platform_manifest_epoch_rollback_missing_below_0", "0"],
    ["no floor: an epoch of 0 is stored", null, 0, "ok", "0"],
    ["no floor: a negative epoch is stored", null, -3, "ok", "-3"],
    ["a floor equal to the epoch is not written again", " 90", 90, "ok", " 90"],
    ["a blank stored floor does not turn a copy without an epoch into a rollback", " ", "absent", "ok", " "],
  ] as [string, string | null, unknown, string, string | null][])("epoch floor: %s", async (_n, floor, epoch, outcome, after) => {
    if (floor !== null) storage.set(PLATFORM_BINARIES_EPOCH_FLOOR_KEY, floor);
    serve(GW_URL, doc(epoch));
    expect(await failure()).toBe(outcome);
    expect(storage.get(PLATFORM_BINARIES_EPOCH_FLOOR_KEY) ?? null).toBe(after);
  });

  test("an epoch too large to be a number is missing", async () => {
    storage.set(PLATFORM_BINARIES_EPOCH_FLOOR_KEY, "85");
    const text = JSON.stringify(doc(1)).replace('"epoch":1', '"epoch":1e999');
    answers.set(GW_URL, { body: text });
    answers.set(`${GW_URL}.sig`, { body: toHex(ed25519.sign(utf8(text), secret)) });
    expect(await failure()).toBe("platform_manifest_epoch_rollback_missing_below_85");
    expect(storage.get(PLATFORM_BINARIES_EPOCH_FLOOR_KEY)).toBe("85");
  });

  test("without the store's operations a verified copy changes no stored trust and still loads", async () => {
    setManifestStoreEffects(null);
    serve(GW_URL, doc(90, { marker: "gw" }));
    expect((await load()).marker).toBe("gw");
    expect(effects.calls).toEqual([]);
  });

  test("a rollback ends the load at once, before a later signed copy", async () => {
    configureTrustPorts({ isDesktop: () => false });
    storage.set(PLATFORM_BINARIES_EPOCH_FLOOR_KEY, "95");
    serve(GW_URL, doc(90));
    serve(DIRECT, doc(99));
    expect(await failure({ gatewayBaseUrl: GW, url: DIRECT })).toBe("platform_manifest_epoch_rollback_90_below_95");
    expect(requests.map((r) => r.url)).toEqual([GW_URL, `${GW_URL}.sig`]);
  });

  test("a verified copy sets the evidence age, sweeps by it, then sweeps by the admissible releases", async () => {
    const m = manifestOf({
      epoch: 90,
      engine: {
        active: [{ attestationPolicyId: " P-Engine ", binarySha256: ` ${H("A")} `, goldenVersions: ["e-1"], goldenVersion: "e-2" }, { binarySha256: "" }],
        retired: [
          { attestationPolicyId: "p-old", binarySha256: H("b"), goldenVersion: "e-old", retiredAt: ago(DAY) },
          { attestationPolicyId: "p-gone", binarySha256: H("c"), goldenVersion: "e-gone", retiredAt: ago(40 * DAY) },
        ],
      },
      gateway: { active: [{ attestationPolicyId: "P-GW", binarySha256: H("d") }], retired: [{ attestationPolicyId: "p-gw-gone", retiredAt: ago(40 * DAY) }] },
    });
    serve(GW_URL, m);
    await load();
    expect(effects.calls).toEqual(["evidence-age", "age-sweep", "allowlist-sweep"]);
    expect(effects.ageSweep).toEqual([1234, NOW]);
    expect(effects.allowlist).toEqual({
      allowedPolicyIds: new Set(["p-engine", "p-old", "p-gw"]),
      allowedEngineBinarySha256: new Set([H("a"), H("b")]),
      allowedGoldenVersions: new Set(["e-1", "e-2", "e-old"]),
    });
  });

  test("without golden versions the allowlist sweep leaves golden versions alone; without policy ids there is no allowlist sweep", async () => {
    serve(GW_URL, manifestOf({ epoch: 90, engine: { active: [{ attestationPolicyId: "p", binarySha256: H("a") }] } }));
    await load();
    expect(effects.allowlist).toEqual({ allowedPolicyIds: new Set(["p"]), allowedEngineBinarySha256: new Set([H("a")]) });
    effects.calls = [];
    serve(GW_URL, manifestOf({ epoch: 90, engine: { active: [{ attestationPolicyId: "  ", binarySha256: H("a"), goldenVersion: "g" }] } }));
    await load();
    expect(effects.calls).toEqual(["evidence-age", "age-sweep"]);
  });
});
