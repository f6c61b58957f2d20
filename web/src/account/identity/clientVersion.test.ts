import { describe, expect, test } from "vitest";
import {
  clientVersionFrom,
  clientVersionFromTrain,
  compareReleases,
  compareVersions,
  computeVersionCode,
  formatClientVersionLabel,
  getBundledClientVersion,
  isBelowMinimumVersion,
  isReleaseNewer,
  latestVersionLabel,
  parseVersionTriple,
  platformVersionFromCode,
  releaseKey,
  splitReleaseVersion,
  versionCodeForRelease,
} from "./clientVersion";
import { BuildConfig } from "../../config/buildConfig";

describe("build values", () => {
  test("this build", () => {
    const v = getBundledClientVersion();
    expect(v).toEqual({
      version: "0.28.1",
      platformVersion: "0.28.0",
      clientRevision: 1,
      versionCode: 28000001,
      build: "28000001",
      source: "bundled",
    });
    expect(formatClientVersionLabel({ version: v.platformVersion, clientRevision: v.clientRevision })).toBe("0.28.1");
  });

  test.each([
    { over: { appVersion: "" }, want: { version: "0.0.0-dev" } },
    { over: { appVersion: "1.2.3", platformVersion: "" }, want: { platformVersion: "1.2.3" } },
    { over: { clientRevision: "" }, want: { clientRevision: 0 } },
    { over: { clientRevision: "abc" }, want: { clientRevision: 0 } },
    { over: { versionCode: "0", buildLabel: "42" }, want: { versionCode: 42, build: "42" } },
    { over: { versionCode: "x", buildLabel: "nightly" }, want: { versionCode: 0, build: "nightly" } },
    { over: { versionCode: "", buildLabel: "" }, want: { versionCode: 0, build: "dev" } },
  ])("fallback $over", ({ over, want }) => {
    expect(clientVersionFrom({ ...BuildConfig, ...over })).toMatchObject(want);
  });
});

describe("version texts", () => {
  test.each([
    ["1.2.3", [1, 2, 3]],
    [" v0.28.1 ", [0, 28, 1]],
    ["V1.2.3-beta", [1, 2, 3]],
    ["1.2", undefined],
    ["x1.2.3", undefined],
  ])("parse %s", (text, want) => {
    expect(parseVersionTriple(text)).toEqual(want);
  });

  test.each([
    ["0.28.1", "0.28.0", 1],
    ["0.27.9", "0.28.0", -1],
    ["1.0.0", "garbage", 0],
  ])("compare %s %s has sign %i", (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
  });

  test("codes and trains", () => {
    expect(computeVersionCode("0.28.0", 1)).toBe(28000001);
    expect(() => computeVersionCode("0.28.0", 1000)).toThrow("clientRevision must be 0–999, got 1000");
    expect(() => computeVersionCode("nope")).toThrow("Invalid platform version: nope");
    expect(clientVersionFromTrain("0.28.0", 1)).toBe("0.28.1");
    expect(() => clientVersionFromTrain("0.28.1")).toThrow("gateway train must end in .0 (got 0.28.1)");
    expect(() => clientVersionFromTrain("x")).toThrow("Invalid gateway train: x");
    expect(platformVersionFromCode(1_002_003_004)).toBe("1.2.3");
    expect(platformVersionFromCode(28_000_001)).toBe("0.28.0");
    expect(platformVersionFromCode(-1)).toBeUndefined();
  });

  test.each([
    ["1.2.3", 1_002_003_005, "1.2.3 (rev 5)"],
    ["0.28.0", 28_000_002, "0.28.2"],
    ["0.28.2", 28_000_002, "0.28.2"],
    ["1.2.3", 1_002_003_000, "1.2.3"],
    [" 0.28.9 ", undefined, "0.28.9"],
  ])("latest label of %s with code %s", (v, code, want) => {
    expect(latestVersionLabel(v, code)).toBe(want);
  });

  test.each([
    ["0.28.2", "0.28.0", { version: "0.28.2", clientRevision: 2, platformVersion: "0.28.0" }],
    ["0.28.1001", undefined, { version: "0.28.1", clientRevision: 1, platformVersion: "0.28.1" }],
    ["0.29.3", "0.29.3", { version: "0.29.3", clientRevision: 0, platformVersion: "0.29.3" }],
    ["0.29.3", "0.28.0", { version: "0.29.3", clientRevision: 3, platformVersion: "0.29.0" }],
    ["bad", "0.28.0", undefined],
  ])("split %s (platform %s)", (v, p, want) => {
    expect(splitReleaseVersion(v, p)).toEqual(want);
  });

  test("release comparisons prefer codes", () => {
    const a = { version: "0.28.1", versionCode: 28_000_002 };
    const b = { version: "0.28.2", versionCode: 28_000_001 };
    expect(compareReleases(a, b)).toBeGreaterThan(0);
    expect(isReleaseNewer({ version: "0.28.2" }, { version: "0.28.1", versionCode: 5 })).toBe(true);
    expect(releaseKey(a)).toBe("0.28.1@28000002");
    expect(releaseKey({ version: "0.28.1" })).toBe("0.28.1");
  });

  test.each([
    ["0.27.9", "0.28.0", true],
    ["0.28.0", "0.28.0", false],
    ["0.28.1", "", false],
    ["junk", "0.28.0", false],
  ])("below minimum %s < %s: %s", (cur, min, want) => {
    expect(isBelowMinimumVersion(cur, min)).toBe(want);
  });

  test.each([
    ["0.28.1001", undefined, 28_001_001],
    ["0.28.3", "0.28.0", 28_000_003],
    ["0.28.3", undefined, 28_000_003],
    ["0.28.3", "0.29.0", 28_000_003],
    ["1.2.3", "bad", 1_002_000_003],
    ["x", undefined, undefined],
  ])("version code for release %s (platform %s)", (v, p, want) => {
    expect(versionCodeForRelease(v, p)).toBe(want);
  });
});
