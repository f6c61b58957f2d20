import { afterEach, beforeEach, describe, expect, it } from "vitest";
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
