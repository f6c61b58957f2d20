// Maintenance windows: phases, the window in force, retry plans, the persistent version floor
// and the notice texts, with an injected clock.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { configureTrustPorts, resetTrustPorts } from "./ports";
import { EngineTrustError, PlatformTrustError } from "./errors";
import {
  DEFAULT_MAINTENANCE_RETRY_PLAN,
  MAINTENANCE_VERSION_FLOOR_KEY,
  getActiveMaintenanceWindow,
  isMaintenanceRetryable,
  maintenanceNoticeText,
  maintenanceRetryDelays,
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
  test.each([
    [new EngineTrustError("epoch_unavailable"), true],
    [new EngineTrustError("engine_unhealthy"), true],
    [new EngineTrustError("challenge_failed"), false],
    [new PlatformTrustError("gateway_hash_updating"), true],
    [new PlatformTrustError("attestation_failed"), false],
    [new Error("x"), false],
  ])("retryable: %s", (e, expected) => expect(isMaintenanceRetryable(e)).toBe(expected));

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
