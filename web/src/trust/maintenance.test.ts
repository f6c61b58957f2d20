// Maintenance windows: phases, the window in force, retry plans, the persistent version floor
// and the notice texts, with an injected clock.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { ed25519 } from "@noble/curves/ed25519";
import { toHex, utf8 } from "./bytes";
import { configureTrustPorts, resetTrustPorts } from "./ports";
import { EngineTrustError, PlatformTrustError } from "./errors";
import {
  DEFAULT_MAINTENANCE_RETRY_PLAN,
  MAINTENANCE_VERSION_FLOOR_KEY,
  getActiveMaintenanceWindow,
  isMaintenanceRetryable,
  loadMaintenanceWindows,
  maintenanceNoticeText,
  maintenanceRetryDelays,
  maintenanceRetryPlan,
  maintenanceVersionFloor,
  resetMaintenanceStateForTests,
  selectActiveMaintenanceWindow,
  validateMaintenanceManifest,
  withMaintenanceRetry,
  type MaintenanceWindow,
  type MaintenanceWindowManifest,
} from "./maintenance";

const T0 = Date.parse("2026-12-18T10:00:00Z");
const at = (min: number) => new Date(T0 + min * 60_000).toISOString();
const storage = new Map<string, string>();

beforeEach(() => {
  storage.clear();
  resetMaintenanceStateForTests();
  configureTrustPorts({ now: () => T0, storageGet: (k) => storage.get(k) ?? null, storageSet: (k, v) => void storage.set(k, v), storageRemove: (k) => void storage.delete(k), sleep: async () => {} });
});
afterEach(() => resetTrustPorts());

const win = (over: Partial<MaintenanceWindow>): MaintenanceWindow => ({ id: "w1", scope: "fleet", reason: "gpu_handover", not_before: at(0), hard_not_after: at(30), ...over });
const manifest = (windows: MaintenanceWindow[], version = 57): MaintenanceWindowManifest =>
  validateMaintenanceManifest({ schema: "velmora-maintenance-windows/v1", key_id: "maintenance-windows-v1", version, windows });
const phase = (m: MaintenanceWindowManifest, nowMs: number, engineId?: string) => selectActiveMaintenanceWindow(m, { nowMs, engineId })?.phase ?? null;

describe("phases", () => {
  test.each([
    ["before the start", win({}), -1, null],
    ["the hard end, inclusive", win({}), 30 * 60_000, "hard"],
    ["after the hard end with an open soft phase", win({}), 30 * 60_000 + 1, "soft"],
    ["an open soft phase a day after the hard end", win({}), 30 * 60_000 + 86_400_000, "soft"],
    ["an open soft phase longer than a day after the hard end", win({}), 30 * 60_000 + 86_400_001, null],
    ["the soft end, inclusive", win({ soft_not_after: at(60) }), 60 * 60_000, "soft"],
    ["1 ms after the soft end", win({ soft_not_after: at(60) }), 60 * 60_000 + 1, null],
    ["a window given by not_after only, 1 ms after it", win({ hard_not_after: undefined, not_after: at(30) }), 30 * 60_000 + 1, null],
    ["an engine window without the engine", win({ scope: "engine", engine_id: "e1" }), 1, null],
  ])("%s", (_n, w, offset, expected) => {
    expect(phase(manifest([w]), T0 + offset)).toBe(expected);
  });
  test("a soft end equal to the hard end is refused", () => {
    expect(() => manifest([win({ soft_not_after: at(30) })])).toThrow("maintenance_windows_bad_soft_interval_w1");
  });
  test("a hard window replaces a soft one in force; a later-ending soft one replaces an earlier hard one listed first", () => {
    const soft = win({ id: "soft", not_before: at(-120), hard_not_after: at(-60), soft_not_after: at(120) });
    const hard = win({ id: "hard", hard_not_after: at(30) });
    expect(selectActiveMaintenanceWindow(manifest([soft, hard]), { nowMs: T0 + 1 })?.window.id).toBe("hard");
    expect(selectActiveMaintenanceWindow(manifest([hard, soft]), { nowMs: T0 + 1 })?.window.id).toBe("soft");
  });
});

describe("retry plans", () => {
  const total = (d: number[]) => d.reduce((a, b) => a + b, 0);
  test("the default plan: 22 growing delays up to two minutes", () => {
    expect(DEFAULT_MAINTENANCE_RETRY_PLAN).toHaveLength(22);
    expect(DEFAULT_MAINTENANCE_RETRY_PLAN.slice(0, 3)).toEqual([500, 1000, 1500]);
    expect(DEFAULT_MAINTENANCE_RETRY_PLAN.slice(-2)).toEqual([10_000, 5_000]);
  });
  test.each([
    ["a hard window ending in 10 minutes", win({ hard_not_after: at(10) }), 0, 900_000, null],
    ["a hard window ending in 2 hours", win({ hard_not_after: at(120) }), 0, 2_700_000, null],
    ["an open soft phase that began 4 minutes ago", win({ not_before: at(-34), hard_not_after: at(-4) }), 0, 5_400_000, 30],
  ])("%s", (_n, w, offset, expectedTotal, count) => {
    const active = selectActiveMaintenanceWindow(manifest([w]), { nowMs: T0 + offset });
    const d = maintenanceRetryDelays(active, T0 + offset);
    expect(total(d)).toBe(expectedTotal);
    if (count !== null) expect(d).toHaveLength(count);
  });
  // Every reason either error carries, under both classes: only a passing outage is retried. A
  // reason retried under one class is listed under the other too, and a failed fetch of the bundle
  // or of the platform's evidence is not an outage (the platform check has its own attempts).
  const ENGINE_RETRIED = ["epoch_unavailable", "engine_unhealthy", "verify_failed"];
  const PLATFORM_RETRIED = ["gateway_hash_not_published", "gateway_hash_updating"];
  const REASONS = [
    ...ENGINE_RETRIED,
    ...PLATFORM_RETRIED,
    "trust_fetch_failed", "platform_fetch_failed", "manifest_fetch_failed", "quote_stale", "quote_from_future", "epoch_expired",
    "engine_hash_not_allowed", "engine_hash_bundle_mismatch", "engine_hash_not_published", "engine_version_mismatch",
    "engine_hash_not_on_release", "verdict_not_pass", "invalid_gpu_evidence", "golden_digests_mismatch",
    "golden_digests_unavailable", "platform_manifest_unverified", "epoch_evidence_invalid", "epoch_evidence_required",
    "local_quote_required", "challenge_failed", "attestation_failed", "Epoch_unavailable", "engine_unhealthy ", "",
  ];
  test.each(REASONS.flatMap((r) => [["engine", r, ENGINE_RETRIED.includes(r)] as const, ["platform", r, PLATFORM_RETRIED.includes(r)] as const]))(
    "retryable: %s error %j → %s",
    (kind, reason, expected) => {
      const e = kind === "engine" ? new EngineTrustError(reason) : new PlatformTrustError(reason);
      expect(isMaintenanceRetryable(e)).toBe(expected);
    },
  );
  test.each([
    ["a plain error", new Error("epoch_unavailable")],
    ["a text", "engine_unhealthy"],
    ["an object with the reason", { reason: "epoch_unavailable" }],
    ["nothing", undefined],
  ])("retryable: %s → false", (_n, e) => expect(isMaintenanceRetryable(e)).toBe(false));

  test.each([
    ["trust_fetch_failed", new EngineTrustError("trust_fetch_failed"), 1],
    ["challenge_failed", new EngineTrustError("challenge_failed"), 1],
    ["platform_fetch_failed", new PlatformTrustError("platform_fetch_failed"), 1],
    ["epoch_unavailable", new EngineTrustError("epoch_unavailable"), 4],
    ["gateway_hash_not_published", new PlatformTrustError("gateway_hash_not_published"), 4],
  ])("withMaintenanceRetry with a plan of three delays: %s", async (_n, error, runs) => {
    let n = 0;
    const retried: number[] = [];
    const p = withMaintenanceRetry(
      async () => {
        n += 1;
        throw error;
      },
      { delaysMs: [1, 1, 1], onRetry: (attempt) => retried.push(attempt) },
    );
    await expect(p).rejects.toBe(error);
    expect(n).toBe(runs);
    expect(retried).toEqual(Array.from({ length: runs - 1 }, (_, i) => i + 1));
  });

  test("the retry stops on abort", async () => {
    const ctrl = new AbortController();
    let runs = 0;
    const p = withMaintenanceRetry(
      async () => {
        runs += 1;
        if (runs === 2) ctrl.abort();
        throw new EngineTrustError("engine_unhealthy");
      },
      { delaysMs: [1, 1, 1, 1, 1], signal: ctrl.signal },
    );
    await expect(p).rejects.toThrow("Aborted");
    expect(runs).toBe(2);
  });
});

describe("loading and the version floor", () => {
  const loaded = (m: MaintenanceWindowManifest) => async () => ({ manifest: m, signatureVerified: true as const, rawBytes: new Uint8Array(), trustSource: "www" as const });
  test("after version 57, a copy of version 56 yields no window, also after a restart", async () => {
    expect(await getActiveMaintenanceWindow({ load: loaded(manifest([], 57)) })).toBeNull();
    expect(storage.get(MAINTENANCE_VERSION_FLOOR_KEY)).toBe("57");
    resetMaintenanceStateForTests(); // a new page: the floor comes from storage
    expect(await getActiveMaintenanceWindow({ nowMs: T0 + 1, load: loaded(manifest([win({})], 56)) })).toBeNull();
    expect((await getActiveMaintenanceWindow({ nowMs: T0 + 1, load: loaded(manifest([win({})], 57)) }))?.trustSource).toBe("www");
  });
});

describe("notice texts", () => {
  const active = (w: MaintenanceWindow, nowMs: number) => selectActiveMaintenanceWindow(manifest([w]), { nowMs })!;
  test.each([
    [win({ message: " Back soon. " }), 1, "Back soon."],
    [win({ message: "Back soon." }), 31 * 60_000, "Back soon. Service may already be back — if this fails, maintenance may still be ongoing."],
    [win({ reason: "gateway_cutover" }), 1, "Planned platform maintenance is in progress. Service is expected to be unavailable until the hard window ends."],
    [win({ reason: "other" }), 31 * 60_000, "Planned maintenance may still be ongoing. If the service is back, chat will work; otherwise we will keep retrying every few minutes."],
  ])("%#", (w, offset, text) => expect(maintenanceNoticeText(active(w, T0 + offset))).toBe(text));
});

describe("the manifest's checks, one input at a time", () => {
  const ok = () => ({ schema: "velmora-maintenance-windows/v1", key_id: "maintenance-windows-v1", version: 3, windows: [] as unknown[] });
  const withWindow = (over: Record<string, unknown>) => ({ ...ok(), windows: [{ ...win({}), ...over }] });
  test.each([
    ["not an object", "manifest", "maintenance_windows_bad_schema_missing"],
    ["null", null, "maintenance_windows_bad_schema_missing"],
    ["a list", [], "maintenance_windows_bad_schema_missing"],
    ["another schema", { ...ok(), schema: "velmora-maintenance-windows/v2" }, "maintenance_windows_bad_schema_velmora-maintenance-windows/v2"],
    ["a schema that is not text", { ...ok(), schema: 1 }, "maintenance_windows_bad_schema_missing"],
    ["another key id", { ...ok(), key_id: "k2" }, "maintenance_windows_unexpected_key_id_k2"],
    ["no key id", { ...ok(), key_id: undefined }, "maintenance_windows_unexpected_key_id_missing"],
    ["a key id that is not text", { ...ok(), key_id: 5 }, "maintenance_windows_unexpected_key_id_missing"],
    ["version 0", { ...ok(), version: 0 }, "maintenance_windows_bad_version_0"],
    ["a fractional version", { ...ok(), version: 1.5 }, "maintenance_windows_bad_version_1.5"],
    ["a version as text", { ...ok(), version: "3" }, "maintenance_windows_bad_version_3"],
    ["no windows", { ...ok(), windows: undefined }, "maintenance_windows_missing_windows"],
    ["windows that are not a list", { ...ok(), windows: {} }, "maintenance_windows_missing_windows"],
    ["a window that is not a record", { ...ok(), windows: ["w"] }, "maintenance_windows_bad_window_id"],
    ["a blank id", withWindow({ id: "  " }), "maintenance_windows_bad_window_id"],
    ["another scope", withWindow({ scope: "region" }), "maintenance_windows_bad_scope_region"],
    ["an engine scope without an engine", withWindow({ scope: "engine", engine_id: " " }), "maintenance_windows_engine_scope_requires_engine_id"],
    ["another reason", withWindow({ reason: "coffee" }), "maintenance_windows_bad_reason_coffee"],
    ["a start that does not parse", withWindow({ not_before: "soon" }), "maintenance_windows_bad_not_before_w1"],
    ["a start that is not text", withWindow({ not_before: T0 }), "maintenance_windows_bad_not_before_w1"],
    ["a start in a list", withWindow({ not_before: [at(0)] }), "maintenance_windows_bad_not_before_w1"],
    ["no hard end", withWindow({ hard_not_after: " ", not_after: "" }), "maintenance_windows_missing_hard_end_w1"],
    ["a hard end that does not parse", withWindow({ hard_not_after: "later" }), "maintenance_windows_bad_hard_interval_w1"],
    ["a hard end equal to the start", withWindow({ hard_not_after: at(0) }), "maintenance_windows_bad_hard_interval_w1"],
    ["a hard end before the start", withWindow({ hard_not_after: at(-1) }), "maintenance_windows_bad_hard_interval_w1"],
    ["a soft end that does not parse", withWindow({ soft_not_after: "later" }), "maintenance_windows_bad_soft_interval_w1"],
    ["a soft end before the hard end", withWindow({ soft_not_after: at(29) }), "maintenance_windows_bad_soft_interval_w1"],
  ])("%s is refused", (_n, doc, message) => {
    expect(() => validateMaintenanceManifest(doc)).toThrow(message);
  });
  test.each([
    ["version 1 and no windows", { ...ok(), version: 1 }],
    ["every reason", { ...ok(), windows: ["gpu_handover", "gateway_cutover", "security_key_rotation", "other"].map((reason, i) => ({ ...win({ id: `w${i}` }), reason })) }],
    ["an engine window with its engine", withWindow({ scope: "engine", engine_id: "e1" })],
    ["a hard end 1 ms after the start", withWindow({ hard_not_after: new Date(T0 + 1).toISOString() })],
    ["the hard end given as not_after", withWindow({ hard_not_after: undefined, not_after: at(30) })],
    ["a blank soft end", withWindow({ soft_not_after: " " })],
    ["a null soft end", withWindow({ soft_not_after: null })],
    ["a soft end 1 ms after the hard end", withWindow({ soft_not_after: new Date(T0 + 30 * 60_000 + 1).toISOString() })],
  ])("%s is accepted", (_n, doc) => {
    expect(validateMaintenanceManifest(doc)).toBe(doc);
  });
});

describe("the window in force, in detail", () => {
  test("a hard phase: its times and the seconds to its end, rounded up", () => {
    const a = selectActiveMaintenanceWindow(manifest([win({ soft_not_after: at(60) })]), { nowMs: T0 + 1_500 })!;
    expect(a).toMatchObject({ phase: "hard", manifestVersion: 57, trustSource: "local", notBeforeMs: T0, hardNotAfterMs: T0 + 1_800_000, softNotAfterMs: T0 + 3_600_000 });
    expect(a.retryAfterSecs).toBe(1_799);
  });
  test.each([
    ["the hard phase's last second", win({}), 30 * 60_000 - 200, "hard", 1],
    ["the hard end itself: at least 1 second", win({}), 30 * 60_000, "hard", 1],
    ["a soft phase with an end", win({ soft_not_after: at(60) }), 30 * 60_000 + 1_000, "soft", 1_799],
    ["a soft phase's end itself", win({ soft_not_after: at(60) }), 60 * 60_000, "soft", 1],
    ["an open soft phase", win({}), 31 * 60_000, "soft", 180],
  ])("%s", (_n, w, offset, phase, secs) => {
    const a = selectActiveMaintenanceWindow(manifest([w]), { nowMs: T0 + offset })!;
    expect([a.phase, a.retryAfterSecs]).toEqual([phase, secs]);
  });
  test("the soft end of a window without a soft phase is its hard end; of an open one, none", () => {
    expect(selectActiveMaintenanceWindow(manifest([win({ hard_not_after: undefined, not_after: at(30) })]), { nowMs: T0 + 1 })!.softNotAfterMs).toBe(T0 + 1_800_000);
    expect(selectActiveMaintenanceWindow(manifest([win({})]), { nowMs: T0 + 1 })!.softNotAfterMs).toBeNull();
  });
  test.each([
    ["its own engine", "e1", "e1"],
    ["its own engine with blanks", " e1 ", "w-engine"],
    ["another engine", "e2", null],
    ["no engine", undefined, null],
  ])("an engine window for %s", (_n, engineId, want) => {
    const m = manifest([win({ id: "w-engine", scope: "engine", engine_id: "e1" })]);
    const got = selectActiveMaintenanceWindow(m, { nowMs: T0 + 1, engineId })?.window.id ?? null;
    expect(got).toBe(want === "e1" ? "w-engine" : want);
  });
  test("an engine window without its engine (a manifest that was not checked) counts for no caller", () => {
    const m = { schema: "velmora-maintenance-windows/v1", key_id: "maintenance-windows-v1", version: 1, windows: [win({ scope: "engine", engine_id: "" })] } as MaintenanceWindowManifest;
    expect(selectActiveMaintenanceWindow(m, { nowMs: T0 + 1 })).toBeNull();
  });
  test("a version below the given floor is a rollback; equal is not", () => {
    expect(() => selectActiveMaintenanceWindow(manifest([], 56), { nowMs: T0, versionFloor: 57 })).toThrow("maintenance_windows_version_rollback_56_lt_57");
    expect(selectActiveMaintenanceWindow(manifest([win({})], 57), { nowMs: T0 + 1, versionFloor: 57 })).not.toBeNull();
  });
  test("without a time the ports' clock is read", () => {
    const later = win({ not_before: at(1) });
    expect(selectActiveMaintenanceWindow(manifest([later]))).toBeNull();
    configureTrustPorts({ now: () => T0 + 2 * 60_000 });
    expect(selectActiveMaintenanceWindow(manifest([later]))?.phase).toBe("hard");
  });
  test("an unchecked window whose times do not parse is refused at selection", () => {
    const m = { schema: "velmora-maintenance-windows/v1", key_id: "maintenance-windows-v1", version: 1, windows: [win({ hard_not_after: "x" })] } as MaintenanceWindowManifest;
    expect(() => selectActiveMaintenanceWindow(m, { nowMs: T0 })).toThrow("maintenance_windows_bad_hard_interval_w1");
    const late = { ...m, windows: [win({ not_before: "x" })] } as MaintenanceWindowManifest;
    expect(() => selectActiveMaintenanceWindow(late, { nowMs: T0 })).toThrow("maintenance_windows_bad_hard_interval_w1");
  });
  test.each([
    ["of two hard windows the later-ending", [win({ id: "a", hard_not_after: at(20) }), win({ id: "b", hard_not_after: at(40) })], "b"],
    ["of two hard windows the later-ending, listed first", [win({ id: "b", hard_not_after: at(40) }), win({ id: "a", hard_not_after: at(20) })], "b"],
    ["of two equal-ending hard windows the first", [win({ id: "a" }), win({ id: "b" })], "a"],
    ["an open soft phase outlasts one with an end", [win({ id: "a", not_before: at(-60), hard_not_after: at(-1), soft_not_after: at(100) }), win({ id: "b", not_before: at(-60), hard_not_after: at(-2) })], "b"],
    ["a window not yet begun is passed over", [win({ id: "a", not_before: at(1), hard_not_after: at(90) }), win({ id: "b" })], "b"],
    [
      "of two soft phases the later-ending, listed first",
      [win({ id: "a", not_before: at(-60), hard_not_after: at(-1), soft_not_after: at(100) }), win({ id: "b", not_before: at(-60), hard_not_after: at(-1), soft_not_after: at(50) })],
      "a",
    ],
  ])("%s", (_n, windows, id) => {
    expect(selectActiveMaintenanceWindow(manifest(windows), { nowMs: T0 + 1 })?.window.id).toBe(id);
  });
});

describe("loading the signed manifest", () => {
  const secret = new Uint8Array(32).fill(5);
  const KEY = toHex(ed25519.getPublicKey(secret));
  const WWW = "https://www.test";
  const GH = `https://gh.test/maker/velmora-maintenance-windows/releases/latest/download`;
  const ORIGIN = "velmora://localhost";
  let answers: Map<string, { status: number; body: string } | "network-error">;
  let asked: { url: string; via: string; accept?: string }[];
  const body = (version: number, windows: MaintenanceWindow[] = []) =>
    JSON.stringify({ schema: "velmora-maintenance-windows/v1", key_id: "maintenance-windows-v1", version, windows });
  const serve = (doc: string, sigUrl: string, text: string, sig: "good" | "bad" | "missing" | "blank" = "good") => {
    answers.set(doc, { status: 200, body: text });
    if (sig === "missing") answers.set(sigUrl, { status: 404, body: "Not Found" });
    else if (sig === "blank") answers.set(sigUrl, { status: 200, body: "  \n" });
    else answers.set(sigUrl, { status: 200, body: ` ${toHex(ed25519.sign(utf8(text), sig === "bad" ? new Uint8Array(32).fill(6) : secret))}\n` });
  };
  const www = (text: string, sig?: "good" | "bad" | "missing" | "blank") => serve(`${WWW}/.well-known/velmora/maintenance/manifest.json`, `${WWW}/.well-known/velmora/maintenance/manifest.sig`, text, sig);
  const github = (text: string, sig?: "good" | "bad" | "missing" | "blank") => serve(`${GH}/maintenance-windows.json`, `${GH}/maintenance-windows.json.sig`, text, sig);
  const embedded = (text: string) =>
    serve(`${ORIGIN}/.well-known/velmora/maintenance/manifest.json`, `${ORIGIN}/.well-known/velmora/maintenance/manifest.sig`, text);

  beforeEach(() => {
    answers = new Map();
    asked = [];
    configureTrustPorts({
      isDesktop: () => true,
      origin: () => ORIGIN,
      deployment: { websiteBase: `${WWW}//`, githubWebBase: "https://gh.test//", githubOwner: "maker", maintenanceKeyHex: KEY },
      invoke: async (cmd, args) => {
        const req = (args as { req: { url: string; maxBytes: number; timeoutMs: number } }).req;
        asked.push({ url: req.url, via: `${cmd} ${req.maxBytes} ${req.timeoutMs}` });
        const a = answers.get(req.url) ?? { status: 404, body: "" };
        if (a === "network-error") throw new Error("url_not_allowed");
        return { status: a.status, bodyBase64: btoa(a.body) };
      },
      fetch: (async (url: string, init: RequestInit) => {
        asked.push({ url, via: "web view", accept: (init.headers as Record<string, string>).Accept });
        const a = answers.get(url) ?? { status: 404, body: "" };
        if (a === "network-error") throw new TypeError("Failed to fetch");
        return new Response(a.body, { status: a.status });
      }) as typeof fetch,
    });
  });

  test("the website's signed copy is read through the native GET with its limits", async () => {
    www(body(60));
    const got = await loadMaintenanceWindows();
    expect([got.trustSource, got.manifest.version, got.signatureVerified, new TextDecoder().decode(got.rawBytes)]).toEqual(["www", 60, true, body(60)]);
    expect(asked).toEqual([
      { url: `${WWW}/.well-known/velmora/maintenance/manifest.json`, via: "vrim_client_http_get 262144 12000" },
      { url: `${WWW}/.well-known/velmora/maintenance/manifest.sig`, via: "vrim_client_http_get 262144 12000" },
    ]);
  });

  test.each([
    ["a missing signature", "missing", "maintenance_windows_www_missing_signature"],
    ["a blank signature", "blank", "maintenance_windows_www_missing_signature"],
    ["a wrong signature", "bad", "maintenance_windows_www_bad_signature"],
  ] as const)("the website's copy with %s: GitHub's is read", async (_n, sig, failure) => {
    www(body(60), sig);
    github(body(61));
    const got = await loadMaintenanceWindows();
    expect([got.trustSource, got.manifest.version]).toEqual(["github", 61]);
    answers.delete(`${GH}/maintenance-windows.json`);
    embedded(body(56));
    const fallback = await loadMaintenanceWindows();
    expect(fallback.trustSource).toBe("same_origin");
    expect(asked.at(-1)).toEqual({ url: `${ORIGIN}/.well-known/velmora/maintenance/manifest.sig`, via: "web view", accept: "text/plain" });
    answers.delete(`${ORIGIN}/.well-known/velmora/maintenance/manifest.json`);
    await expect(loadMaintenanceWindows()).rejects.toThrow(
      `maintenance_windows_load_failed_${failure}|maintenance_windows_github_http_404|maintenance_windows_same_origin_http_404`,
    );
  });

  test("a malformed copy fails before its signature is fetched; a native failure passes its text", async () => {
    www(body(0));
    answers.set(`${GH}/maintenance-windows.json`, "network-error");
    configureTrustPorts({ isDesktop: () => false, fetch: (async () => Promise.reject(new TypeError("offline"))) as typeof fetch });
    await expect(loadMaintenanceWindows()).rejects.toThrow("maintenance_windows_load_failed_offline|offline");
    configureTrustPorts({ isDesktop: () => true });
    // The embedded copy is fetched by the web view, which is offline here.
    await expect(loadMaintenanceWindows()).rejects.toThrow("maintenance_windows_load_failed_maintenance_windows_bad_version_0|url_not_allowed|offline");
    expect(asked.map((a) => a.url)).not.toContain(`${WWW}/.well-known/velmora/maintenance/manifest.sig`);
  });

  test("a signature that cannot be fetched counts as none", async () => {
    www(body(60));
    answers.set(`${WWW}/.well-known/velmora/maintenance/manifest.sig`, "network-error");
    await expect(loadMaintenanceWindows()).rejects.toThrow("maintenance_windows_load_failed_maintenance_windows_www_missing_signature|");
  });

  test("outside the desktop the embedded copy is not offered and the web view fetches the rest", async () => {
    configureTrustPorts({ isDesktop: () => false });
    await expect(loadMaintenanceWindows()).rejects.toThrow("maintenance_windows_load_failed_maintenance_windows_www_http_404|maintenance_windows_github_http_404");
    expect(asked.map((a) => [a.via, a.accept])).toEqual([
      ["web view", "application/json"],
      ["web view", "application/json"],
    ]);
  });

  test("a loader's copy that is not verified shows no window", async () => {
    const load = async () => ({ manifest: manifest([win({})]), signatureVerified: false as unknown as true, rawBytes: new Uint8Array(), trustSource: "www" as const });
    expect(await getActiveMaintenanceWindow({ nowMs: T0 + 1, load })).toBeNull();
  });

  test("a caller's loader replaces the sources", async () => {
    const own = { manifest: manifest([], 9), signatureVerified: true as const, rawBytes: new Uint8Array(), trustSource: "github" as const };
    expect(await loadMaintenanceWindows({ load: async () => own })).toBe(own);
    expect(asked).toEqual([]);
  });

  test("the window in force carries its source; the floor rises with it and is kept in storage", async () => {
    www(body(60, [win({})]));
    expect(await getActiveMaintenanceWindow({ nowMs: T0 + 1 })).toMatchObject({ trustSource: "www", phase: "hard", manifestVersion: 60 });
    expect(storage.get(MAINTENANCE_VERSION_FLOOR_KEY)).toBe("60");
    www(body(59, [win({})]));
    expect(await getActiveMaintenanceWindow({ nowMs: T0 + 1 })).toBeNull();
    www(body(60, [win({})]));
    expect(await getActiveMaintenanceWindow({ nowMs: T0 + 1 })).not.toBeNull();
    expect(storage.get(MAINTENANCE_VERSION_FLOOR_KEY)).toBe("60");
    answers.clear();
    expect(await getActiveMaintenanceWindow({ nowMs: T0 + 1 })).toBeNull();
  });
});

describe("the stored version floor", () => {
  test.each([
    ["a number", "42", 42],
    ["a number with blanks", " 42 ", 42],
    ["a fraction", "4.2", 0],
    ["a negative number", "-4", 0],
    ["digits after text", "v42", 0],
    ["text after digits", "42v", 0],
    ["blank", "", 0],
    ["too large to be exact", "9".repeat(20), 0],
    ["a number written with an exponent", "1e3", 0],
    ["nothing", null, 0],
  ])("%s (%j) reads as %j", (_n, raw, floor) => {
    if (raw !== null) storage.set(MAINTENANCE_VERSION_FLOOR_KEY, raw);
    expect(maintenanceVersionFloor()).toBe(floor);
  });
  test("the floor is read from storage once per page", () => {
    storage.set(MAINTENANCE_VERSION_FLOOR_KEY, "7");
    expect(maintenanceVersionFloor()).toBe(7);
    storage.set(MAINTENANCE_VERSION_FLOOR_KEY, "9");
    expect(maintenanceVersionFloor()).toBe(7);
    resetMaintenanceStateForTests();
    expect(maintenanceVersionFloor()).toBe(9);
  });
  test("a manifest of the floor's own version does not write it again", async () => {
    storage.set(MAINTENANCE_VERSION_FLOOR_KEY, " 57");
    const load = async () => ({ manifest: manifest([], 57), signatureVerified: true as const, rawBytes: new Uint8Array(), trustSource: "www" as const });
    await getActiveMaintenanceWindow({ load });
    expect(storage.get(MAINTENANCE_VERSION_FLOOR_KEY)).toBe(" 57");
  });
});

describe("retry plans, in detail", () => {
  const total = (d: number[]) => d.reduce((a, b) => a + b, 0);
  const active = (w: MaintenanceWindow, nowMs: number) => selectActiveMaintenanceWindow(manifest([w]), { nowMs })!;
  test("the growing schedule: 500 ms longer each time up to 10 seconds, the last cut to land on the total", () => {
    const d = maintenanceRetryDelays(active(win({ hard_not_after: at(10) }), T0), T0);
    expect(d.slice(0, 20)).toEqual([500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500, 5000, 5500, 6000, 6500, 7000, 7500, 8000, 8500, 9000, 9500, 10_000]);
    expect(d.slice(20).every((x) => x <= 10_000)).toBe(true);
    expect(total(d)).toBe(900_000);
    expect(d.at(-1)).toBe(900_000 - total(d.slice(0, -1)));
  });
  test.each([
    ["a hard window ending now: its 5-minute tail", win({}), 30 * 60_000, 300_000],
    ["a hard window ending in 1 minute: 6 minutes", win({}), 29 * 60_000, 360_000],
    ["a hard window ending in 40 minutes: 45", win({ hard_not_after: at(40) }), 0, 2_700_000],
    ["a hard window ending in 41 minutes: still 45", win({ hard_not_after: at(41) }), 0, 2_700_000],
    ["a hard window ending in 39 minutes: 44", win({ hard_not_after: at(39) }), 0, 2_640_000],
  ])("%s", (_n, w, offset, want) => {
    expect(total(maintenanceRetryDelays(active(w, T0 + offset), T0 + offset))).toBe(want);
  });
  test.each([
    ["a soft phase ending now: its 5-minute tail", 60, 60, [180_000, 120_000]],
    ["a soft phase ending in 1 minute: 6 minutes in steps of 3", 60, 59, [180_000, 180_000]],
    ["a soft phase ending in 2 minutes: 7 minutes, the last step cut", 60, 58, [180_000, 180_000, 60_000]],
    ["a soft phase ending in 3 hours: 90 minutes", 240, 60, Array(30).fill(180_000)],
  ])("%s", (_n, softEnd, nowMin, want) => {
    const w = win({ soft_not_after: at(softEnd) });
    expect(maintenanceRetryDelays(active(w, T0 + nowMin * 60_000), T0 + nowMin * 60_000)).toEqual(want);
  });
  test("an answer older than its window's end still plans at least 2 minutes (hard) or 3 (soft)", () => {
    const hard = active(win({}), T0 + 1);
    expect(total(maintenanceRetryDelays(hard, T0 + 40 * 60_000))).toBe(120_000);
    expect(total(maintenanceRetryDelays(hard, T0 + 32 * 60_000))).toBe(180_000);
    const soft = active(win({ soft_not_after: at(60) }), T0 + 31 * 60_000);
    expect(maintenanceRetryDelays(soft, T0 + 70 * 60_000)).toEqual([180_000]);
    expect(maintenanceRetryDelays(soft, T0 + 61 * 60_000)).toEqual([180_000, 60_000]);
  });
  test("no window: the default plan, or the caller's", () => {
    expect(maintenanceRetryDelays(null, T0)).toEqual([...DEFAULT_MAINTENANCE_RETRY_PLAN]);
    expect(maintenanceRetryDelays(null, T0, [7, 8])).toEqual([7, 8]);
    expect(total([...DEFAULT_MAINTENANCE_RETRY_PLAN])).toBe(120_000);
  });
  test("a plan for a given window, even none, asks for no manifest", async () => {
    let loads = 0;
    const load = async () => {
      loads++;
      return { manifest: manifest([win({})]), signatureVerified: true as const, rawBytes: new Uint8Array(), trustSource: "www" as const };
    };
    expect((await maintenanceRetryPlan({ active: null, nowMs: T0, load })).delaysMs).toEqual([...DEFAULT_MAINTENANCE_RETRY_PLAN]);
    const given = active(win({}), T0 + 29 * 60_000);
    expect(await maintenanceRetryPlan({ active: given, nowMs: T0 + 29 * 60_000, load })).toMatchObject({ active: given });
    expect(total((await maintenanceRetryPlan({ active: given, nowMs: T0 + 29 * 60_000, load })).delaysMs)).toBe(360_000);
    expect(loads).toBe(0);
    const planned = await maintenanceRetryPlan({ nowMs: T0 + 29 * 60_000, load });
    expect([loads, planned.active?.window.id, total(planned.delaysMs)]).toEqual([1, "w1", 360_000]);
    configureTrustPorts({ now: () => T0 + 29 * 60_000 });
    expect(total((await maintenanceRetryPlan({ load })).delaysMs)).toBe(360_000);
  });
});

describe("the retry loop", () => {
  test.each([
    [new EngineTrustError("verify_failed"), true],
    [new PlatformTrustError("gateway_hash_not_published"), true],
    [new PlatformTrustError("verify_failed"), false],
    [new EngineTrustError("gateway_hash_updating"), false],
    ["epoch_unavailable", false],
    [{ reason: "gateway_hash_updating" }, false],
  ])("retryable: %s", (e, expected) => expect(isMaintenanceRetryable(e)).toBe(expected));

  test("a retryable failure is retried once per delay, each announced and waited; then it is thrown", async () => {
    const waits: number[] = [];
    configureTrustPorts({ sleep: async (ms) => void waits.push(ms) });
    const seen: unknown[] = [];
    let runs = 0;
    const err = new EngineTrustError("engine_unhealthy");
    await expect(
      withMaintenanceRetry(
        async () => {
          runs++;
          throw err;
        },
        { delaysMs: [10, 20, 30], onRetry: (attempt, delay, e, info) => seen.push([attempt, delay, e === err, info.maintenance]) },
      ),
    ).rejects.toBe(err);
    expect(runs).toBe(4);
    expect(waits).toEqual([10, 20, 30]);
    expect(seen).toEqual([
      [1, 10, true, null],
      [2, 20, true, null],
      [3, 30, true, null],
    ]);
  });

  test("a failure that is not retryable is thrown at once; a success is returned", async () => {
    let runs = 0;
    const err = new EngineTrustError("challenge_failed");
    await expect(
      withMaintenanceRetry(
        async () => {
          runs++;
          throw err;
        },
        { delaysMs: [1, 1] },
      ),
    ).rejects.toBe(err);
    expect(runs).toBe(1);
    let tries = 0;
    expect(
      await withMaintenanceRetry(
        async () => {
          if (++tries < 3) throw new PlatformTrustError("gateway_hash_updating");
          return "done";
        },
        { delaysMs: [1, 1, 1] },
      ),
    ).toBe("done");
  });

  test("each run is given the abort signal and the plan's deadline; a retry that would end after it is not made", async () => {
    let clock = T0;
    configureTrustPorts({ now: () => clock, sleep: async (ms) => void (clock += ms) });
    const ctrl = new AbortController();
    const budgets: unknown[] = [];
    const err = new EngineTrustError("epoch_unavailable");
    await expect(
      withMaintenanceRetry(
        async (budget) => {
          budgets.push(budget);
          clock += 5; // each run takes 5 ms of the plan
          throw err;
        },
        { delaysMs: [10, 10, 10], signal: ctrl.signal },
      ),
    ).rejects.toBe(err);
    // The second retry lands exactly on the deadline and is made; a third would end after it,
    // so there is none although a delay remains.
    expect(budgets).toEqual([
      { signal: ctrl.signal, deadlineMs: T0 + 30 },
      { signal: ctrl.signal, deadlineMs: T0 + 30 },
      { signal: ctrl.signal, deadlineMs: T0 + 30 },
    ]);
  });

  test("an aborted signal stops the loop before the first run", async () => {
    const ctrl = new AbortController();
    ctrl.abort();
    let runs = 0;
    await expect(withMaintenanceRetry(async () => void runs++, { delaysMs: [1], signal: ctrl.signal })).rejects.toMatchObject({ name: "AbortError", message: "Aborted" });
    expect(runs).toBe(0);
  });

  test("without delays of its own the loop follows the window in force and names it to each retry", async () => {
    configureTrustPorts({ now: () => T0 + 30 * 60_000 - 500, sleep: async () => {} });
    const load = async () => ({ manifest: manifest([win({})]), signatureVerified: true as const, rawBytes: new Uint8Array(), trustSource: "github" as const });
    const windows: unknown[] = [];
    let runs = 0;
    await withMaintenanceRetry(
      async () => {
        if (++runs === 1) throw new EngineTrustError("engine_unhealthy");
      },
      { load, onRetry: (_a, delay, _e, info) => windows.push([delay, info.maintenance?.window.id, info.maintenance?.trustSource]) },
    );
    expect(windows).toEqual([[500, "w1", "github"]]);
  });
});

describe("notice texts for each phase and reason", () => {
  const active = (w: MaintenanceWindow, nowMs: number) => selectActiveMaintenanceWindow(manifest([w]), { nowMs })!;
  test.each([
    ["gpu_handover", "Planned engine maintenance is in progress. Confidential chat is expected to be unavailable until the hard window ends."],
    ["gateway_cutover", "Planned platform maintenance is in progress. Service is expected to be unavailable until the hard window ends."],
    ["security_key_rotation", "Planned maintenance is in progress. Service is expected to be unavailable until the hard window ends."],
    ["other", "Planned maintenance is in progress. Service is expected to be unavailable until the hard window ends."],
  ] as const)("hard phase, %s", (reason, text) => {
    expect(maintenanceNoticeText(active(win({ reason }), T0 + 1))).toBe(text);
  });
  test.each(["gpu_handover", "gateway_cutover"] as const)("soft phase, %s: the soft text", (reason) => {
    expect(maintenanceNoticeText(active(win({ reason }), T0 + 31 * 60_000))).toBe(
      "Planned maintenance may still be ongoing. If the service is back, chat will work; otherwise we will keep retrying every few minutes.",
    );
  });
  test("a blank message counts as none", () => {
    expect(maintenanceNoticeText(active(win({ message: "  " }), T0 + 1))).toBe(
      "Planned engine maintenance is in progress. Confidential chat is expected to be unavailable until the hard window ends.",
    );
  });
});
