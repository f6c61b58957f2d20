// The stored epoch floors read and raised value by value, and the platform manifest's form
// field by field (the loaders' use of both is tested against the fake world in
// verification.test.ts).
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY, readGoldenEpochFloor, rememberGoldenEpoch, resetGoldenDigestsStateForTests } from "./golden";
import { PLATFORM_BINARIES_EPOCH_FLOOR_KEY, readPlatformEpochFloor, validatePlatformManifest } from "./platformManifest";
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

describe("platform manifest form", () => {
  const good = { schema: "velmora-platform-binaries/v1", keyId: "platform-binaries-v1", epoch: 84, components: { gateway: {}, engine: {} } };
  const reason = (m: unknown) => {
    try {
      validatePlatformManifest(m);
      return "ok";
    } catch (e) {
      return (e as Error).message;
    }
  };
  test.each([
    ["the manifest", good, "ok"],
    ["no key id", { ...good, keyId: undefined }, "ok"],
    ["another key id", { ...good, keyId: "platform-binaries-v2" }, "platform_manifest_unexpected_key_id_platform-binaries-v2"],
    ["another schema", { ...good, schema: "velmora-platform-binaries/v2" }, "platform_manifest_bad_schema_velmora-platform-binaries/v2"],
    ["a schema that is not text", { ...good, schema: 1 }, "platform_manifest_bad_schema_missing"],
    ["no schema", { ...good, schema: undefined }, "platform_manifest_bad_schema_missing"],
    ["no components", { ...good, components: undefined }, "platform_manifest_missing_components"],
    ["no gateway component", { ...good, components: { engine: {} } }, "platform_manifest_missing_components"],
    ["no engine component", { ...good, components: { gateway: {} } }, "platform_manifest_missing_components"],
    ["an array", [good], "platform_manifest_not_an_object"],
    ["null", null, "platform_manifest_not_an_object"],
  ])("%s: %s", (_name, manifest, want) => {
    expect(reason(manifest)).toBe(want);
  });
});
