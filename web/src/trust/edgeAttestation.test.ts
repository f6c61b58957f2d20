import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { translate } from "../i18n/translate";
import {
  EDGE_CACHE_LIFETIME_MS,
  EDGE_CACHE_PREFIX,
  collateralText,
  defaultEdgeEndpoint,
  edgeAttestationRows,
  edgeAttestationStore,
  readCachedEdgeAttestation,
  resetEdgeAttestationForTests,
  restoreEdgeAttestation,
  runEdgeAttestation,
  storeEdgeAttestation,
  type EdgeAttestReport,
} from "./edgeAttestation";

const EDGE = defaultEdgeEndpoint();
const pass = (over: Partial<EdgeAttestReport> = {}): EdgeAttestReport => ({
  ok: true,
  endpoint: EDGE,
  quoteFormat: "snp_report",
  buildVersion: "1.4.2",
  peerSpkiSha256: "aa",
  manifestEpoch: 7,
  measurement: "m1",
  verifiedAtUnix: 1_700_000_000,
  ...over,
});
const keys = () =>
  Object.keys(localStorage)
    .filter((k) => k.startsWith(EDGE_CACHE_PREFIX))
    .sort();

beforeEach(() => resetEdgeAttestationForTests());
afterEach(() => localStorage.clear());

describe("the cache of passing reports", () => {
  it("keeps one entry per edge, keyed by peer key and manifest epoch", () => {
    storeEdgeAttestation(pass(), 1_000);
    expect(keys()).toEqual([`${EDGE_CACHE_PREFIX}${EDGE}::aa::7`]);
    storeEdgeAttestation(pass({ peerSpkiSha256: "bb", manifestEpoch: 8 }), 2_000);
    expect(keys()).toEqual([`${EDGE_CACHE_PREFIX}${EDGE}::bb::8`]);
    storeEdgeAttestation(pass({ endpoint: "https://other.example" }), 3_000);
    expect(keys()).toHaveLength(2);
  });

  it.each([
    ["just inside the lifetime", EDGE_CACHE_LIFETIME_MS, true],
    ["one millisecond past it", EDGE_CACHE_LIFETIME_MS + 1, false],
  ])("an entry %s", (_name, age, kept) => {
    storeEdgeAttestation(pass(), 10_000);
    expect(readCachedEdgeAttestation(EDGE, 10_000 + age)?.buildVersion ?? null).toBe(kept ? "1.4.2" : null);
    expect(keys()).toHaveLength(kept ? 1 : 0);
  });

  it("reads the newer of two entries (left by an older version), removes broken ones and marks the report full", () => {
    localStorage.setItem(`${EDGE_CACHE_PREFIX}${EDGE}::x::1`, JSON.stringify({ cachedAt: 5_000, result: pass({ buildVersion: "old" }) }));
    localStorage.setItem(
      `${EDGE_CACHE_PREFIX}${EDGE}::y::2`,
      JSON.stringify({ cachedAt: 6_000, result: { ...pass({ buildVersion: "new" }), mode: undefined } }),
    );
    localStorage.setItem(`${EDGE_CACHE_PREFIX}${EDGE}::z::3`, "{not json");
    const r = readCachedEdgeAttestation(EDGE, 7_000);
    expect([r?.buildVersion, r?.mode]).toEqual(["new", "full"]);
    expect(keys()).toHaveLength(2);
  });
});

describe("a verification run", () => {
  const answer = (report: EdgeAttestReport | Error) => async () => {
    if (report instanceof Error) throw report;
    return report;
  };

  it("passes and caches; a later failure is shown and keeps the cached pass for the next start", async () => {
    await runEdgeAttestation(answer(pass()), () => 50_000);
    expect(edgeAttestationStore.getState()).toMatchObject({ phase: "pass", error: null, runId: 1, result: { mode: "full", buildVersion: "1.4.2" } });
    await runEdgeAttestation(answer({ ...pass(), ok: false, error: "policy: build not allowed" }), () => 60_000);
    expect(edgeAttestationStore.getState()).toMatchObject({ phase: "fail", error: "policy: build not allowed", runId: 2 });
    expect(keys()).toHaveLength(1);
    resetEdgeAttestationForTests();
    restoreEdgeAttestation(70_000);
    expect(edgeAttestationStore.getState()).toMatchObject({ phase: "pass", result: { buildVersion: "1.4.2" } });
  });

  it.each([
    ["a report without its own error", answer({ ...pass(), ok: false }), "verification_failed", true],
    ["a rejected invocation", answer(new Error("bridge gone")), "bridge gone", false],
  ])("%s fails with its text", async (_name, call, error, keepsReport) => {
    await runEdgeAttestation(call);
    const st = edgeAttestationStore.getState();
    expect([st.phase, st.error, st.result !== null]).toEqual(["fail", error, keepsReport]);
    expect(keys()).toHaveLength(0);
  });

  it("drops the outcome of a run overtaken by a newer one", async () => {
    let finishFirst: (r: EdgeAttestReport) => void = () => {};
    const first = runEdgeAttestation(() => new Promise((res) => (finishFirst = res)));
    await runEdgeAttestation(answer({ ...pass(), ok: false, error: "challenge: timed out" }));
    finishFirst(pass());
    await first;
    expect(edgeAttestationStore.getState()).toMatchObject({ phase: "fail", error: "challenge: timed out", runId: 2 });
  });

  it("restores nothing while a run is going or for a cached failure or probe", () => {
    localStorage.setItem(`${EDGE_CACHE_PREFIX}${EDGE}::a::1`, JSON.stringify({ cachedAt: 1_000, result: { ...pass(), mode: "probe" } }));
    restoreEdgeAttestation(2_000);
    expect(edgeAttestationStore.getState().phase).toBe("idle");
  });
});

describe("the panel's hint", () => {
  it.each(["en", "zh-CN"] as const)("names the edge that is verified by default (%s)", (locale) => {
    expect(translate(locale, "settings.quorvelAttestHint")).toContain(` ${new URL(EDGE).host} `);
  });
});

describe("the details rows", () => {
  const t = (key: string, values?: Record<string, string | number>) => translate("en", key, values);
  const value = (r: EdgeAttestReport, id: string) => edgeAttestationRows(r, t, "en").find((x) => x.id === id)?.value;

  it.each([
    ["hardware without kind shows the quote format", pass({ hardware: { product: "Genoa" } }), "quoteFormat", "snp_report"],
    ["hardware kind wins", pass({ hardware: { kind: "AMD SEV-SNP" } }), "quoteFormat", "AMD SEV-SNP"],
    ["an object measurement is compact JSON", pass({ measurement: { launch: "ab" } }), "measurement", '{"launch":"ab"}'],
    ["the peer key, else the certificate key", pass({ peerSpkiSha256: "", tlsCertSpkiSha256: "cc" }), "spki", "cc"],
    ["the fallback source is named", pass({ trustSource: "velmora_fallback" }), "trustSource", "velmora.app fallback"],
    ["no verification time", pass({ verifiedAtUnix: 0 }), "when", "—"],
  ])("%s", (_name, report, id, want) => expect(value(report, id)).toBe(want));

  it("leaves out the optional rows that are empty and keeps the order", () => {
    const ids = edgeAttestationRows(pass({ githubReleaseUrl: "https://github.com/x/y/releases/tag/v1" }), t, "en").map((r) => r.id);
    expect(ids).toEqual([
      "endpoint",
      "quoteFormat",
      "build",
      "codeHash",
      "measurement",
      "spki",
      "sessionBind",
      "manifestEpoch",
      "collateral",
      "github",
      "when",
    ]);
  });

  it.each([
    [{ tcb_status: "UpToDate", product: "x" }, "UpToDate"],
    [{ product: "Genoa", guest_svn: 3 }, "Genoa, guest_svn=3"],
    [{ isv_svn: 1 }, "isv_svn=1"],
    [{}, "—"],
    [null, "—"],
  ])("collateral of %j", (hw, want) => expect(collateralText(hw)).toBe(want));
});

describe("the cache, entry by entry", () => {
  it("an entry's key falls back to no peer key and epoch 0; other edges' entries are kept", () => {
    storeEdgeAttestation(pass({ endpoint: "https://other.example" }), 1_000);
    storeEdgeAttestation(pass({ peerSpkiSha256: undefined, manifestEpoch: undefined }), 2_000);
    expect(keys()).toEqual([`${EDGE_CACHE_PREFIX}${EDGE}::::0`, `${EDGE_CACHE_PREFIX}https://other.example::aa::7`].sort());
    expect(JSON.parse(localStorage.getItem(`${EDGE_CACHE_PREFIX}${EDGE}::::0`)!)).toEqual({ cachedAt: 2_000, result: pass({ peerSpkiSha256: undefined, manifestEpoch: undefined }) });
  });

  it.each([
    ["a time that is not a number", { cachedAt: "5000", result: pass() }],
    ["no time", { result: pass() }],
    ["a report that is not an object", { cachedAt: 5_000, result: "pass" }],
    ["no report", { cachedAt: 5_000, result: null }],
    ["JSON that is not an entry", null],
  ])("an entry with %s is removed and reads as nothing", (_n, entry) => {
    localStorage.setItem(`${EDGE_CACHE_PREFIX}${EDGE}::a::1`, JSON.stringify(entry));
    expect(readCachedEdgeAttestation(EDGE, 6_000)).toBeNull();
    expect(keys()).toEqual([]);
  });

  it("the newer entry wins in either order; a probe stays a probe; another edge's entry is not read", () => {
    localStorage.setItem(`${EDGE_CACHE_PREFIX}${EDGE}::y::2`, JSON.stringify({ cachedAt: 6_000, result: { ...pass({ buildVersion: "new" }), mode: "probe" } }));
    localStorage.setItem(`${EDGE_CACHE_PREFIX}${EDGE}::x::1`, JSON.stringify({ cachedAt: 5_000, result: pass({ buildVersion: "old" }) }));
    localStorage.setItem(`${EDGE_CACHE_PREFIX}${EDGE}x::z::3`, JSON.stringify({ cachedAt: 6_500, result: pass({ buildVersion: "other edge" }) }));
    const r = readCachedEdgeAttestation(EDGE, 7_000);
    expect([r?.buildVersion, r?.mode]).toEqual(["new", "probe"]);
    expect(readCachedEdgeAttestation("https://nowhere.example", 7_000)).toBeNull();
  });

  it("a page without storage caches and reads nothing", () => {
    const spy = vi.spyOn(globalThis, "localStorage", "get").mockImplementation(() => {
      throw new Error("SecurityError");
    });
    try {
      expect(() => storeEdgeAttestation(pass(), 1_000)).not.toThrow();
      expect(readCachedEdgeAttestation(EDGE, 1_000)).toBeNull();
    } finally {
      spy.mockRestore();
    }
    expect(keys()).toEqual([]);
  });

  it("a storage that fails while the cache is read gives nothing", () => {
    storeEdgeAttestation(pass(), 1_000);
    localStorage.setItem(`${EDGE_CACHE_PREFIX}${EDGE}::z::9`, "{broken");
    const remove = vi.spyOn(Storage.prototype, "removeItem").mockImplementation(() => {
      throw new Error("SecurityError");
    });
    try {
      expect(readCachedEdgeAttestation(EDGE, 2_000)).toBeNull();
    } finally {
      remove.mockRestore();
    }
  });

  it("a storage that refuses writes or reads is ignored", () => {
    const set = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    expect(() => storeEdgeAttestation(pass(), 1_000)).not.toThrow();
    set.mockRestore();
    storeEdgeAttestation(pass(), 1_000);
    const key = vi.spyOn(Storage.prototype, "key").mockImplementation(() => {
      throw new Error("SecurityError");
    });
    expect(readCachedEdgeAttestation(EDGE, 2_000)).toBeNull();
    key.mockRestore();
  });
});

describe("a verification run, step by step", () => {
  it("asks the native verifier for the default edge and shows the last report while pending", async () => {
    const calls: unknown[] = [];
    await runEdgeAttestation(async (cmd, args) => {
      calls.push([cmd, args]);
      return pass();
    });
    let finish: (r: EdgeAttestReport) => void = () => {};
    const run = runEdgeAttestation(() => new Promise((res) => (finish = res)));
    expect(edgeAttestationStore.getState()).toMatchObject({ phase: "pending", error: null, runId: 2, result: { buildVersion: "1.4.2" } });
    finish(pass({ buildVersion: "2.0.0" }));
    await run;
    expect(calls).toEqual([["desktop_verify_quorvel_attestation", { endpoint: null, preferVelmoraManifest: false }]]);
    expect(edgeAttestationStore.getState()).toMatchObject({ phase: "pass", result: { buildVersion: "2.0.0" } });
  });

  it("a report that says ok in another way than true is a failure and is not cached", async () => {
    await runEdgeAttestation(async () => ({ ...pass(), ok: "true" as unknown as boolean, error: "" }));
    expect(edgeAttestationStore.getState()).toMatchObject({ phase: "fail", error: "verification_failed" });
    expect(keys()).toEqual([]);
  });

  it("an overtaken run still caches its pass; an overtaken failure is dropped", async () => {
    let finishFirst: (r: EdgeAttestReport) => void = () => {};
    const first = runEdgeAttestation(() => new Promise((res) => (finishFirst = res)), () => 9_000);
    await runEdgeAttestation(async () => ({ ...pass(), ok: false, error: "second" }));
    finishFirst(pass({ buildVersion: "first" }));
    await first;
    expect(edgeAttestationStore.getState()).toMatchObject({ phase: "fail", error: "second" });
    expect(readCachedEdgeAttestation(EDGE, 9_500)?.buildVersion).toBe("first");

    let failFirst: (e: Error) => void = () => {};
    const third = runEdgeAttestation(() => new Promise((_r, rej) => (failFirst = rej)));
    await runEdgeAttestation(async () => pass({ buildVersion: "fourth" }));
    failFirst(new Error("bridge gone"));
    await third;
    expect(edgeAttestationStore.getState()).toMatchObject({ phase: "pass", error: null, result: { buildVersion: "fourth" } });
  });

  it("subscribers hear each change until they unsubscribe", async () => {
    const phases: string[] = [];
    const stop = edgeAttestationStore.subscribe(() => phases.push(edgeAttestationStore.getState().phase));
    await runEdgeAttestation(async () => pass());
    stop();
    await runEdgeAttestation(async () => pass());
    expect(phases).toEqual(["pending", "pass"]);
  });

  it.each([
    ["a report is already shown", "shown"],
    ["the cached report failed", "failed"],
  ])("restores nothing when %s", async (_n, kind) => {
    if (kind === "shown") {
      await runEdgeAttestation(async () => ({ ...pass({ buildVersion: "shown" }), ok: false, error: "x" }));
      storeEdgeAttestation(pass({ buildVersion: "cached" }), 1_000);
    } else {
      localStorage.setItem(`${EDGE_CACHE_PREFIX}${EDGE}::a::1`, JSON.stringify({ cachedAt: 1_000, result: { ...pass(), ok: false } }));
    }
    const before = edgeAttestationStore.getState();
    restoreEdgeAttestation(2_000);
    expect(edgeAttestationStore.getState()).toBe(before);
  });

  it("restores nothing while a run is pending, even before any report", async () => {
    storeEdgeAttestation(pass(), 1_000);
    let finish: (r: EdgeAttestReport) => void = () => {};
    const run = runEdgeAttestation(() => new Promise((res) => (finish = res)));
    restoreEdgeAttestation(2_000);
    expect(edgeAttestationStore.getState()).toMatchObject({ phase: "pending", result: null });
    finish(pass());
    await run;
  });

  it("a restored report keeps the run count", async () => {
    await runEdgeAttestation(async () => new Promise((_r, rej) => rej(new Error("x"))));
    resetEdgeAttestationForTests();
    storeEdgeAttestation(pass(), 1_000);
    restoreEdgeAttestation(2_000);
    expect(edgeAttestationStore.getState()).toMatchObject({ phase: "pass", runId: 0, error: null });
  });
});

describe("the details rows, value by value", () => {
  const t = (key: string, values?: Record<string, string | number>) => translate("en", key, values);
  const rows = (r: EdgeAttestReport, locale = "en") => edgeAttestationRows(r, t, locale);
  const value = (r: EdgeAttestReport, id: string) => rows(r).find((x) => x.id === id)?.value;

  it("every row of a full report, with its text keys and type face", () => {
    const full = pass({
      codeHash: "c0de",
      sessionBindMode: "spki",
      goldenVersion: "g-3",
      goldenTrustSource: "github",
      trustSource: "local",
      githubReleaseUrl: "https://github.com/x/y/releases/tag/v1",
      hardware: { tcb_status: "UpToDate" },
    });
    expect(rows(full).map((r) => [r.id, r.labelKey, r.explainKey, r.mono, r.value])).toEqual([
      ["endpoint", "settings.quorvelAttestEndpoint", "settings.quorvelAttestExplainEndpoint", true, EDGE],
      ["quoteFormat", "settings.quorvelAttestHardware", "settings.quorvelAttestExplainQuoteFormat", false, "snp_report"],
      ["build", "settings.quorvelAttestBuild", "settings.quorvelAttestExplainBuild", true, "1.4.2"],
      ["codeHash", "settings.quorvelAttestCodeHash", "settings.quorvelAttestExplainCodeHash", true, "c0de"],
      ["measurement", "settings.quorvelAttestMeasurement", "settings.quorvelAttestExplainMeasurement", true, "m1"],
      ["spki", "settings.quorvelAttestSpki", "settings.quorvelAttestExplainSpkiFull", true, "aa"],
      ["sessionBind", "settings.quorvelAttestSessionBind", "settings.quorvelAttestExplainSessionBind", false, "spki"],
      ["goldenVersion", "settings.quorvelAttestGoldenVersion", "settings.quorvelAttestExplainGoldenVersion", true, "g-3"],
      ["goldenTrust", "settings.quorvelAttestGoldenTrustSource", "settings.quorvelAttestExplainGoldenTrust", false, t("settings.quorvelAttestTrustGithub")],
      ["manifestEpoch", "settings.quorvelAttestManifestEpoch", "settings.quorvelAttestExplainManifestEpoch", false, "7"],
      ["trustSource", "settings.quorvelAttestTrustSource", "settings.quorvelAttestExplainTrustSource", false, t("settings.quorvelAttestTrustLocal")],
      ["collateral", "settings.quorvelAttestCollateral", "settings.quorvelAttestExplainCollateral", false, "UpToDate"],
      ["github", "settings.quorvelAttestGithubRelease", "settings.quorvelAttestExplainGithub", true, "https://github.com/x/y/releases/tag/v1"],
      ["when", "settings.quorvelAttestVerifiedAt", "settings.quorvelAttestExplainVerifiedAt", false, new Date(1_700_000_000_000).toLocaleString("en-US", { dateStyle: "medium", timeStyle: "short" })],
    ]);
  });

  it.each([
    ["endpoint", { endpoint: "" }, "—"],
    ["quoteFormat", { quoteFormat: undefined }, "—"],
    ["quoteFormat", { hardware: { kind: "  " } }, "snp_report"],
    ["build", { buildVersion: "" }, "—"],
    ["codeHash", {}, "—"],
    ["measurement", { measurement: null }, "—"],
    ["measurement", { measurement: undefined }, "—"],
    ["spki", { peerSpkiSha256: undefined, tlsCertSpkiSha256: undefined }, "—"],
    ["sessionBind", {}, "—"],
    ["manifestEpoch", { manifestEpoch: undefined }, "0"],
    ["trustSource", { trustSource: "github" }, "GitHub release"],
    ["trustSource", { trustSource: "somewhere" }, "somewhere"],
    ["goldenTrust", { goldenTrustSource: "velmora_fallback" }, "velmora.app fallback"],
  ] as [string, Partial<EdgeAttestReport>, string][])("%s of %j is %j", (id, over, want) => {
    const r = pass(over);
    if (!("hardware" in over)) delete r.hardware;
    const got = value(r, id);
    expect(got).toBe(want === "GitHub release" ? t("settings.quorvelAttestTrustGithub") : want);
  });

  it("the verification time is written in Chinese for the Chinese interface and in English otherwise", () => {
    const when = (locale: string) => rows(pass(), locale).find((r) => r.id === "when")?.value;
    const opts = { dateStyle: "medium", timeStyle: "short" } as const;
    expect(when("zh-CN")).toBe(new Date(1_700_000_000_000).toLocaleString("zh-CN", opts));
    expect(when("fr")).toBe(new Date(1_700_000_000_000).toLocaleString("en-US", opts));
    expect(when("zh-CN")).not.toBe(when("en"));
  });

  it.each([
    [{ tcb_status: "  ", product: "Genoa", guest_svn: 3, isv_svn: 2 }, "Genoa, guest_svn=3, isv_svn=2"],
    [{ product: 7, guest_svn: "3", isv_svn: "1" }, "—"],
    [["UpToDate"], "—"],
    ["UpToDate", "—"],
  ])("collateral of %j", (hw, want) => expect(collateralText(hw)).toBe(want));
});
