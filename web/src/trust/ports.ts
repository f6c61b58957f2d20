// What the trust code needs of the world, in one place: the clock, the network, the native
// commands, local storage, randomness, the access token and the diagnostics log, plus the
// deployment values (gateway, website, GitHub, pinned document keys). The program wires the
// real ones; tests replace single members with `configureTrustPorts`.
//
// Test build only: the native side answers `desktop_test_profile` with the "interface" section
// of the test profile (docs/architecture.md), which replaces the deployment values and may fix
// the clock. The release build has no such command, so the call fails and nothing changes.
import { setClientBuildOverride } from "../account/identity/clientVersion";
import { resolveGatewayApiBase, setGatewayBaseOverride } from "../account/identity/gateway";
import { markUserIntroCompleted } from "../account/session/flags";
import { freshAccessToken } from "../account/session/tokens";
import { isDesktopRuntime } from "../bridge/runtime";
import { BuildConfig } from "../config/buildConfig";
import { logDiagnostic as logToDiagnostics } from "../diagnostics/diagnosticsLog";
import { nativeInvoke } from "../transport/runtimePorts";
import { isRecord } from "./bytes";

export interface TrustDeployment {
  /** The gateway's API base ("/v1" is added where needed). */
  gatewayBase: () => string;
  /** The maker's website origin, e.g. "https://www.velmora.app". */
  websiteBase: string;
  /** GitHub's web and API origins and the maker's organisation there. */
  githubWebBase: string;
  githubApiBase: string;
  githubOwner: string;
  /** Pinned Ed25519 keys (64 hex digits) of the interface's signed documents. */
  platformBinariesKeyHex: string;
  goldenDigestsKeyHex: string;
  maintenanceKeyHex: string;
}

export interface TrustPorts {
  now: () => number;
  fetch: typeof fetch;
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  isDesktop: () => boolean;
  /** The page origin ("velmora://localhost" in the program). */
  origin: () => string;
  storageGet: (key: string) => string | null;
  storageSet: (key: string, value: string) => void;
  storageRemove: (key: string) => void;
  randomBytes: (n: number) => Uint8Array | null;
  subtle: () => SubtleCrypto | null;
  /**
   * The access token of every gateway request: waits for the token store, refreshes a token close
   * to expiry, and gives it (empty when signed out).
   */
  accessToken: () => Promise<string>;
  logDiagnostic: (level: "info" | "warn" | "error", message: string, detail?: string) => void;
  sleep: (ms: number) => Promise<void>;
  deployment: TrustDeployment;
}

// The deployment values of this build. A build without a pinned key verifies no document of
// that kind (every signature check fails), so it can never trust one.
const PRODUCTION_DEPLOYMENT: TrustDeployment = {
  gatewayBase: () => resolveGatewayApiBase(),
  websiteBase: BuildConfig.websiteBase,
  githubWebBase: BuildConfig.githubWebBase,
  githubApiBase: BuildConfig.githubApiBase,
  githubOwner: BuildConfig.githubOwner,
  platformBinariesKeyHex: BuildConfig.platformBinariesKeyHex,
  goldenDigestsKeyHex: BuildConfig.goldenDigestsKeyHex,
  maintenanceKeyHex: BuildConfig.maintenanceKeyHex,
};

function localGet(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
function localSet(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    /* storage full or unavailable: dropped */
  }
}
function localRemove(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    /* unavailable */
  }
}

let clockOffsetMs = 0;

const defaults = (): TrustPorts => ({
  now: () => Date.now() + clockOffsetMs,
  fetch: (...args) => globalThis.fetch(...args),
  invoke: async (cmd, args) => {
    const call = nativeInvoke();
    if (!call) throw new Error("desktop bridge unavailable");
    return call(cmd, args ?? {});
  },
  isDesktop: () => isDesktopRuntime(),
  origin: () => {
    try {
      return globalThis.location?.origin ?? "";
    } catch {
      return "";
    }
  },
  storageGet: localGet,
  storageSet: localSet,
  storageRemove: localRemove,
  randomBytes: (n) => {
    const c = globalThis.crypto as Crypto | undefined;
    if (!c || typeof c.getRandomValues !== "function") return null;
    return c.getRandomValues(new Uint8Array(n));
  },
  subtle: () => (globalThis.crypto as Crypto | undefined)?.subtle ?? null,
  accessToken: freshAccessToken,
  logDiagnostic: (level, message, detail) => {
    try {
      logToDiagnostics(level, message, detail);
    } catch {
      /* the log never breaks its caller */
    }
  },
  sleep: (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms))),
  deployment: { ...PRODUCTION_DEPLOYMENT },
});

let current: TrustPorts = defaults();
let nativeProfile: Promise<boolean> | null = null;

export function trustPorts(): TrustPorts {
  return current;
}

export function configureTrustPorts(update: Partial<Omit<TrustPorts, "deployment">> & { deployment?: Partial<TrustDeployment> }): void {
  const { deployment, ...rest } = update;
  current = { ...current, ...rest, deployment: { ...current.deployment, ...(deployment ?? {}) } };
}

export function resetTrustPorts(): void {
  clockOffsetMs = 0;
  current = defaults();
  nativeProfile = null;
  setGatewayBaseOverride(undefined);
}

const text = (o: Record<string, unknown>, k: string): string | undefined =>
  typeof o[k] === "string" && (o[k] as string).trim() !== "" ? (o[k] as string).trim() : undefined;

/**
 * Applies the test profile's "interface" section: gateway_base, website_base, github_web_base,
 * github_api_base, github_owner, publishing_keys {platform_binaries, golden_digests,
 * maintenance_windows}, now_unix (the clock then runs from that second) and user_intro_completed
 * (true: the first-run introduction counts as done).
 */
export function applyTestProfile(profile: unknown): boolean {
  if (!isRecord(profile)) return false;
  const d: Partial<TrustDeployment> = {};
  const gw = text(profile, "gateway_base");
  if (gw) {
    d.gatewayBase = () => gw;
    setGatewayBaseOverride(gw);
  }
  const website = text(profile, "website_base");
  if (website) d.websiteBase = website;
  const web = text(profile, "github_web_base");
  if (web) d.githubWebBase = web;
  const api = text(profile, "github_api_base");
  if (api) d.githubApiBase = api;
  const owner = text(profile, "github_owner");
  if (owner) d.githubOwner = owner;
  const keys = isRecord(profile.publishing_keys) ? profile.publishing_keys : {};
  const pb = text(keys, "platform_binaries");
  if (pb) d.platformBinariesKeyHex = pb;
  const gd = text(keys, "golden_digests");
  if (gd) d.goldenDigestsKeyHex = gd;
  const mw = text(keys, "maintenance_windows");
  if (mw) d.maintenanceKeyHex = mw;
  configureTrustPorts({ deployment: d });
  // A stand-in build: the version of a newer program that a self-update test installed.
  const build = isRecord(profile.client_build) ? profile.client_build : undefined;
  if (build) {
    setClientBuildOverride({
      appVersion: text(build, "app_version"),
      platformVersion: text(build, "platform_version"),
      clientRevision: text(build, "client_revision"),
      versionCode: text(build, "version_code"),
      buildLabel: text(build, "build_label"),
    });
  }
  // Test runs that are not about the first-run introduction start past it.
  if (profile.user_intro_completed === true) markUserIntroCompleted();
  if (typeof profile.now_unix === "number" && Number.isFinite(profile.now_unix)) {
    clockOffsetMs = profile.now_unix * 1000 - Date.now();
  }
  return true;
}

/** Asks the native test build for its profile (once); resolves false in the release build. */
export function loadNativeTestProfile(): Promise<boolean> {
  if (!current.isDesktop()) return Promise.resolve(false);
  nativeProfile ??= Promise.resolve()
    .then(() => current.invoke("desktop_test_profile", {}))
    .then(
      (profile) => applyTestProfile(profile),
      () => false,
    );
  return nativeProfile;
}
