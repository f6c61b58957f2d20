// The client's version record and the version rules shared with the update controller and the
// release manifest.
import { BuildConfig, type BuildConfigValues } from "../../config/buildConfig";
import { isDesktopRuntime } from "../../bridge/runtime";

export interface ClientVersion {
  version: string;
  platformVersion: string;
  clientRevision: number;
  versionCode: number;
  build: string;
  source: "bundled" | "desktop-shell";
}

export interface ReleaseRecord {
  version: string;
  versionCode?: number | null;
}

export type VersionTriple = readonly [number, number, number];

// ---- build values with their fallbacks

function finiteNumber(text: string): number | undefined {
  if (text.trim() === "") return undefined;
  const n = Number(text);
  return Number.isFinite(n) ? n : undefined;
}

export function bundledValues(cfg: BuildConfigValues = BuildConfig) {
  const version = cfg.appVersion.trim() === "" ? "0.0.0-dev" : cfg.appVersion.trim();
  const platformVersion = cfg.platformVersion.trim() === "" ? version : cfg.platformVersion.trim();
  const clientRevision = finiteNumber(cfg.clientRevision) ?? 0;
  const label = cfg.buildLabel.trim() === "" ? "dev" : cfg.buildLabel.trim();
  let versionCode = finiteNumber(cfg.versionCode);
  if (versionCode === undefined || versionCode <= 0) {
    const fromLabel = finiteNumber(label);
    versionCode = fromLabel !== undefined && fromLabel > 0 ? fromLabel : 0;
  }
  return { version, platformVersion, clientRevision, versionCode, label };
}

let buildOverride: Partial<Pick<BuildConfigValues, "appVersion" | "platformVersion" | "clientRevision" | "versionCode" | "buildLabel">> = {};

/**
 * Test builds only: the test network profile may stand in other build values (a newer build
 * after a self-update, without building a second program).
 */
export function setClientBuildOverride(values: { [K in keyof typeof buildOverride]?: string | undefined }): void {
  buildOverride = Object.fromEntries(Object.entries(values).filter(([, v]) => typeof v === "string")) as typeof buildOverride;
}

const effectiveBuild = (): BuildConfigValues => ({ ...BuildConfig, ...buildOverride });

export const getBundledAppVersion = (): string => bundledValues(effectiveBuild()).version;
export const getBundledPlatformVersion = (): string => bundledValues(effectiveBuild()).platformVersion;
export const getBundledClientRevision = (): number => bundledValues(effectiveBuild()).clientRevision;
export const getBundledVersionCode = (): number => bundledValues(effectiveBuild()).versionCode;
export const getBundledAppBuild = (): string => bundledValues(effectiveBuild()).label;

export function clientVersionFrom(cfg: BuildConfigValues = BuildConfig): ClientVersion {
  const v = bundledValues(cfg);
  return {
    version: v.version,
    platformVersion: v.platformVersion,
    clientRevision: v.clientRevision,
    versionCode: v.versionCode,
    build: v.versionCode > 0 ? String(v.versionCode) : v.label,
    source: "bundled",
  };
}

export function getBundledClientVersion(): ClientVersion {
  return clientVersionFrom(effectiveBuild());
}

/** The build values, marked as confirmed by the shell when it reports a version. Never fails. */
export async function resolveClientVersion(): Promise<ClientVersion> {
  const bundled = getBundledClientVersion();
  if (!isDesktopRuntime()) return bundled;
  try {
    const { appVersion } = await import("../../bridge/shell");
    const reported = await appVersion();
    if (typeof reported === "string" && reported.trim() !== "") return { ...bundled, source: "desktop-shell" };
  } catch {
    /* the build values stand */
  }
  return bundled;
}

// ---- version texts

export function parseVersionTriple(text: string | null | undefined): VersionTriple | undefined {
  let t = (text ?? "").trim();
  if (t.startsWith("v") || t.startsWith("V")) t = t.slice(1);
  const m = /^(\d+)\.(\d+)\.(\d+)/.exec(t);
  if (!m) return undefined;
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

export function compareVersions(a: string, b: string): number {
  const x = parseVersionTriple(a);
  const y = parseVersionTriple(b);
  if (!x || !y) return 0;
  for (let i = 0; i < 3; i += 1) {
    if (x[i] !== y[i]) return x[i]! - y[i]!;
  }
  return 0;
}

export const isVersionNewer = (a: string, b: string): boolean => compareVersions(a, b) > 0;

function checkRevision(revision: number): void {
  if (typeof revision !== "number" || !Number.isFinite(revision) || revision < 0 || revision > 999) {
    throw new Error(`clientRevision must be 0–999, got ${revision}`);
  }
}

export function computeVersionCode(platformVersion: string, revision = 0): number {
  const p = parseVersionTriple(platformVersion);
  if (!p) throw new Error(`Invalid platform version: ${platformVersion}`);
  checkRevision(revision);
  return (p[0] * 1_000_000 + p[1] * 1_000 + p[2]) * 1_000 + revision;
}

export function clientVersionFromTrain(train: string, revision = 0): string {
  const p = parseVersionTriple(train);
  if (!p) throw new Error(`Invalid gateway train: ${train}`);
  if (p[2] !== 0) throw new Error(`gateway train must end in .0 (got ${train})`);
  checkRevision(revision);
  return `${p[0]}.${p[1]}.${revision}`;
}

export function platformVersionFromCode(code: number): string | undefined {
  if (!Number.isFinite(code) || code < 0) return undefined;
  const r = Math.floor(code / 1_000);
  if (r < 1_000_000) return `0.${Math.floor(r / 1_000)}.${r % 1_000}`;
  return `${Math.floor(r / 1_000_000)}.${Math.floor((r % 1_000_000) / 1_000)}.${r % 1_000}`;
}

const hasCode = (r: ReleaseRecord): r is ReleaseRecord & { versionCode: number } =>
  typeof r.versionCode === "number" && Number.isFinite(r.versionCode);

export function compareReleases(a: ReleaseRecord, b: ReleaseRecord): number {
  if (hasCode(a) && hasCode(b) && a.versionCode !== b.versionCode) return a.versionCode - b.versionCode;
  return compareVersions(a.version, b.version);
}

export const isReleaseNewer = (a: ReleaseRecord, b: ReleaseRecord): boolean => compareReleases(a, b) > 0;

export function isBelowMinimumVersion(current: string, minimum: string): boolean {
  if (current.trim() === "" || minimum.trim() === "") return false;
  const c = parseVersionTriple(current);
  const m = parseVersionTriple(minimum);
  if (!c || !m) return false;
  for (let i = 0; i < 3; i += 1) {
    if (c[i]! < m[i]!) return true;
    if (c[i]! > m[i]!) return false;
  }
  return false;
}

export interface SplitRelease {
  version: string;
  clientRevision: number;
  platformVersion: string;
}

export function splitReleaseVersion(version: string, currentPlatformVersion?: string): SplitRelease | undefined {
  const p = parseVersionTriple(version);
  if (!p) return undefined;
  const [major, minor, patch] = p;
  if (patch >= 1_000) {
    const v = `${major}.${minor}.${Math.floor(patch / 1_000)}`;
    return { version: v, clientRevision: patch % 1_000, platformVersion: v };
  }
  if (currentPlatformVersion !== undefined) {
    const cur = parseVersionTriple(currentPlatformVersion);
    if (cur) {
      if (cur[0] === major && cur[1] === minor && cur[2] === 0) {
        try {
          return {
            version: clientVersionFromTrain(currentPlatformVersion, patch),
            clientRevision: patch,
            platformVersion: currentPlatformVersion,
          };
        } catch {
          /* fall through to the plain split */
        }
      } else if (version.trim() === currentPlatformVersion.trim()) {
        return { version: version.trim(), clientRevision: 0, platformVersion: version.trim() };
      }
    }
  }
  return { version: version.trim(), clientRevision: patch, platformVersion: `${major}.${minor}.0` };
}

export function latestVersionLabel(latestVersion: string, latestVersionCode?: number | null): string {
  if (typeof latestVersionCode === "number" && latestVersionCode > 0) {
    const revision = latestVersionCode % 1_000;
    const platform = platformVersionFromCode(latestVersionCode);
    const platformTriple = platform ? parseVersionTriple(platform) : undefined;
    if (platform && platformTriple) {
      const latest = parseVersionTriple(latestVersion);
      if (latest && (revision === 0 || latest[2] === revision)) return latestVersion;
      if (platformTriple[2] === 0) {
        try {
          return clientVersionFromTrain(platform, revision);
        } catch {
          /* fall through */
        }
      }
      return revision > 0 ? `${platform} (rev ${revision})` : platform;
    }
  }
  return latestVersion.trim();
}

export function releaseKey(release: ReleaseRecord): string {
  return hasCode(release) ? `${release.version}@${release.versionCode}` : release.version;
}

export function versionCodeForRelease(version: string, platformVersion?: string): number | undefined {
  const p = parseVersionTriple(version);
  if (!p) return undefined;
  const [major, minor, patch] = p;
  try {
    if (patch >= 1_000) {
      return computeVersionCode(platformVersion ?? `${major}.${minor}.${Math.floor(patch / 1_000)}`, patch % 1_000);
    }
    const plat = platformVersion !== undefined ? parseVersionTriple(platformVersion) : undefined;
    if (plat && plat[0] === major && plat[1] === minor && plat[2] === 0) {
      return computeVersionCode(platformVersion!, patch);
    }
    return computeVersionCode(`${major}.${minor}.0`, patch);
  } catch {
    return undefined;
  }
}

/** The display label: a train version with the revision as its patch, else the version itself. */
export function formatClientVersionLabel(record: Pick<ClientVersion, "version" | "clientRevision">): string {
  const p = parseVersionTriple(record.version);
  if (p && p[2] === 0 && record.clientRevision > 0) {
    try {
      return clientVersionFromTrain(record.version, record.clientRevision);
    } catch {
      /* fall through */
    }
  }
  return record.version.trim();
}
