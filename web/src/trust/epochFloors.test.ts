// The stored epoch floors read and raised value by value (the loaders' use of them is tested
// against the fake world in verification.test.ts).
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY, readGoldenEpochFloor, rememberGoldenEpoch, resetGoldenDigestsStateForTests } from "./golden";
import { PLATFORM_BINARIES_EPOCH_FLOOR_KEY, readPlatformEpochFloor } from "./platformManifest";
import { configureTrustPorts, resetTrustPorts } from "./ports";

const storage = new Map<string, string>();
beforeEach(() => {
  storage.clear();
  resetGoldenDigestsStateForTests();
  configureTrustPorts({ storageGet: (k) => storage.get(k) ?? null, storageSet: (k, v) => void storage.set(k, v) });
});
afterEach(() => {
  resetTrustPorts();
  resetGoldenDigestsStateForTests();
});

describe("golden-digest epoch floor", () => {
  test.each([
    ["125", 125],
    [" 125\n", 125],
    ["1", 1],
    ["0", null],
    ["-3", null],
    ["12a", null],
    ["a12", null],
    ["1e3", null],
    ["1.5", null],
    ["9007199254740993", null],
    ["", null],
  ])("stored %j reads as %j", (raw, floor) => {
    storage.set(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY, raw);
    expect(readGoldenEpochFloor()).toBe(floor);
  });

  test("it is raised and stored, never lowered, and only by a whole epoch of 1 or more", () => {
    rememberGoldenEpoch(7);
    expect(storage.get(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY)).toBe("7");
    for (const ignored of [6, 7, 0, -1, 8.5, "9", null, Number.NaN]) rememberGoldenEpoch(ignored);
    expect(storage.get(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY)).toBe("7");
    rememberGoldenEpoch(8);
    expect(storage.get(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY)).toBe("8");
    // A new page reads the stored value, not what the old one held.
    resetGoldenDigestsStateForTests();
    storage.set(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY, "11");
    expect(readGoldenEpochFloor()).toBe(11);
    rememberGoldenEpoch(10);
    expect(storage.get(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY)).toBe("11");
  });
});

describe("platform-manifest epoch floor", () => {
  test.each([
    ["84", 84],
    [" 84 ", 84],
    ["0", 0],
    ["", null],
    ["  ", null],
    ["84x", null],
  ])("stored %j reads as %j", (raw, floor) => {
    storage.set(PLATFORM_BINARIES_EPOCH_FLOOR_KEY, raw);
    expect(readPlatformEpochFloor()).toBe(floor);
  });
  test("nothing stored is no floor", () => {
    expect(readPlatformEpochFloor()).toBeNull();
  });
});
