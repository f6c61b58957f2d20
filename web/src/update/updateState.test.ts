import { describe, expect, it } from "vitest";
import { compareReleases } from "../account/identity/clientVersion";
import { defaultUpdateState, parseReleaseKey, parseUpdateState, patchUpdateState, UPDATE_STATE_KEY } from "./updateState";

describe("reading the stored update record", () => {
  const d = defaultUpdateState(true);
  it.each([
    ["nothing stored", null, {}],
    ["not JSON", "{oops", {}],
    ["an array", "[1,2]", {}],
    ["a number", "7", {}],
    [
      "fields of the right type",
      JSON.stringify({ autoCheckEnabled: false, lastCheckAt: "2026-12-01T10:00:00.000Z", lastAcknowledgedVersionCode: 28000001 }),
      { autoCheckEnabled: false, lastCheckAt: "2026-12-01T10:00:00.000Z", lastAcknowledgedVersionCode: 28000001 },
    ],
    [
      "fields of the wrong type take their defaults",
      JSON.stringify({ autoUpdateEnabled: "no", nextCheckAt: 5, dismissedVersion: 1, lastAcknowledgedVersionCode: "28000001" }),
      {},
    ],
    ["a time that is not a time", JSON.stringify({ snoozeUntil: "tomorrow" }), {}],
    ["a code that is not finite", '{"lastAcknowledgedVersionCode": 1e999}', {}],
    [
      "an old record with only the skipped version",
      JSON.stringify({ dismissedVersion: "0.28.2" }),
      { dismissedVersion: "0.28.2", dismissedReleaseKey: "0.28.2" },
    ],
    [
      "a skipped release key wins over the version",
      JSON.stringify({ dismissedVersion: "0.28.2", dismissedReleaseKey: "0.28.2@28000002" }),
      { dismissedVersion: "0.28.2", dismissedReleaseKey: "0.28.2@28000002" },
    ],
    ["the channel is always stable", JSON.stringify({ channel: "beta" }), {}],
  ])("%s", (_name, raw, expected) => {
    expect(parseUpdateState(raw, true)).toEqual({ ...d, ...expected });
  });

  it("defaults to automatic checks and installs only in the desktop program", () => {
    expect(parseUpdateState(null, false)).toMatchObject({ autoCheckEnabled: false, autoUpdateEnabled: false });
    expect(parseUpdateState(null, true)).toMatchObject({ autoCheckEnabled: true, autoUpdateEnabled: true });
  });

  it("merges each change into the stored record and writes it whole", () => {
    const store = new Map<string, string>([[UPDATE_STATE_KEY, JSON.stringify({ autoCheckEnabled: false, extra: 1, channel: "beta" })]]);
    const storage = { get: (k: string) => store.get(k) ?? null, set: (k: string, v: string) => void store.set(k, v) };
    patchUpdateState(storage, true, { snoozeUntil: "2026-12-19T00:00:00.000Z" });
    const next = patchUpdateState(storage, true, { dismissedVersion: "0.29.0" });
    expect(next).toEqual({ ...defaultUpdateState(true), autoCheckEnabled: false, snoozeUntil: "2026-12-19T00:00:00.000Z", dismissedVersion: "0.29.0" });
    expect(JSON.parse(store.get(UPDATE_STATE_KEY)!)).toEqual(next);
  });
});

describe("release keys and release order", () => {
  it.each([
    ["0.28.2@28000002", { version: "0.28.2", versionCode: 28000002 }],
    ["0.28.2", { version: "0.28.2" }],
    ["a@b@28000003", { version: "a@b", versionCode: 28000003 }],
    ["0.28.2@", { version: "0.28.2@" }],
    ["0.28.2@soon", { version: "0.28.2@soon" }],
  ])("%s", (key, release) => {
    expect(parseReleaseKey(key)).toEqual(release);
  });

  it.each([
    ["codes decide when both have one and they differ", { version: "0.28.1", versionCode: 28000002 }, { version: "0.28.9", versionCode: 28000001 }, 1],
    ["equal codes fall back to the version", { version: "0.28.3", versionCode: 28000002 }, { version: "0.28.2", versionCode: 28000002 }, 1],
    ["one code missing: by version", { version: "0.28.2" }, { version: "0.28.1", versionCode: 99999999 }, 1],
    ["no codes: by version", { version: "0.27.9" }, { version: "0.28.0" }, -1],
    ["a leading v is read", { version: "v0.28.2" }, { version: "0.28.2" }, 0],
    ["unreadable versions are equal", { version: "next" }, { version: "0.28.2" }, 0],
    ["minor beats patch", { version: "0.29.0" }, { version: "0.28.99" }, 1],
  ])("compareReleases: %s", (_name, a, b, sign) => {
    expect(Math.sign(compareReleases(a, b))).toBe(sign);
    expect(Math.sign(compareReleases(b, a))).toBe(-sign || 0);
  });
});
