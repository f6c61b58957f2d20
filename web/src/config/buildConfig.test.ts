import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { computeVersionCode } from "../account/identity/clientVersion";
import { BuildConfig, versionValues } from "./buildConfig";

describe("one version", () => {
  it.each([
    ["0.28.1", "0.28.0", "1", "28000001"],
    ["1.2.3", "1.2.0", "3", "1002000003"],
    ["2.0.0", "2.0.0", "0", "2000000000"],
  ])("%s stands for train %s, revision %s and code %s", (version, train, revision, code) => {
    expect(versionValues(version)).toEqual({ appVersion: version, platformVersion: train, clientRevision: revision, versionCode: code, buildLabel: code });
    expect(String(computeVersionCode(train, Number(revision)))).toBe(code);
  });

  it("gives no train or code for a version that is not X.Y.Z", () => {
    expect(versionValues("1.2")).toMatchObject({ appVersion: "1.2", platformVersion: "", versionCode: "" });
  });

  it("builds with the package's version (the one the native build checks against the project's)", () => {
    const pkg = JSON.parse(readFileSync(resolve(__dirname, "../../package.json"), "utf8")) as { version: string };
    const cmake = readFileSync(resolve(__dirname, "../../../CMakeLists.txt"), "utf8");
    expect(cmake).toContain(`project(velmora VERSION ${pkg.version} `);
    expect(BuildConfig.appVersion).toBe(pkg.version);
    expect(BuildConfig.versionCode).toBe(versionValues(pkg.version).versionCode);
  });
});
