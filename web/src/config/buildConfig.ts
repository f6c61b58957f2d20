// Values fixed when the interface is built. Each can be set for a build through the matching
// VITE_VELMORA_* variable; the defaults below are this release's.
// The build holds no private key and no signing seed.

import { version as packageVersion } from "../../package.json";

function env(name: keyof ImportMetaEnv, fallback: string): string {
  const v = (import.meta.env as ImportMetaEnv)[name];
  return typeof v === "string" ? v : fallback;
}

export interface BuildConfigValues {
  /** Application version; empty means "0.0.0-dev". */
  readonly appVersion: string;
  /** The gateway train this client belongs to; empty means the application version. */
  readonly platformVersion: string;
  /** Client revision as built (absent, empty or not finite counts as 0). */
  readonly clientRevision: string;
  /** Version code as built (see the fallbacks in the version module). */
  readonly versionCode: string;
  /** Build label; empty means "dev". */
  readonly buildLabel: string;
  /** The maker's gateway over HTTPS; one value serves the global, "cn" and "eu" bases. */
  readonly gatewayBase: string;
  /** The id sent in "X-Velmora-Client" that names the desktop edition to the gateway. */
  readonly desktopClientId: string;
  /** The maker's website (signed trust documents under /.well-known/velmora/). */
  readonly websiteBase: string;
  /** GitHub's web and API origins and the maker's organisation there. */
  readonly githubWebBase: string;
  readonly githubApiBase: string;
  readonly githubOwner: string;
  /** Pinned Ed25519 publishing keys (64 hex digits) of the signed trust documents. */
  readonly platformBinariesKeyHex: string;
  readonly goldenDigestsKeyHex: string;
  readonly maintenanceKeyHex: string;
  readonly defaultLocalChatApiBase: string;
  readonly defaultTaskModel: string;
  readonly envelopeKeyId: string;
  readonly requireSignedReplyTranscript: boolean;
  readonly requireEpochEvidence: boolean;
  readonly requireLocalQuoteCheck: boolean;
  readonly requireSignedPlatformBinariesManifest: boolean;
  readonly devEnvelopeSigning: boolean;
  readonly requireSignInForHostedRoute: boolean;
  /** The Quorvel edge the native verifier checks by default (its build setting, without a trailing "/"). */
  readonly quorvelEdgeBase: string;
}

/**
 * The version values a release X.Y.Z stands for: the gateway train X.Y.0, the client revision Z
 * and the version code ((X * 1000 + Y) * 1000) * 1000 + Z.
 */
export function versionValues(version: string): Pick<BuildConfigValues, "appVersion" | "platformVersion" | "clientRevision" | "versionCode" | "buildLabel"> {
  const m = /^(\d+)\.(\d+)\.(\d+)$/.exec(version.trim());
  if (!m) return { appVersion: version.trim(), platformVersion: "", clientRevision: "", versionCode: "", buildLabel: "" };
  const [major, minor, patch] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const code = String(((major * 1000 + minor) * 1000) * 1000 + patch);
  return { appVersion: `${major}.${minor}.${patch}`, platformVersion: `${major}.${minor}.0`, clientRevision: String(patch), versionCode: code, buildLabel: code };
}

// The project's version: package.json's, which the native build checks against the one in
// CMakeLists.txt (only this field of the file goes into the bundle).
const released = versionValues(packageVersion);

export const BuildConfig: BuildConfigValues = Object.freeze({
  appVersion: env("VITE_VELMORA_APP_VERSION", released.appVersion),
  platformVersion: env("VITE_VELMORA_PLATFORM_VERSION", released.platformVersion),
  clientRevision: env("VITE_VELMORA_CLIENT_REVISION", released.clientRevision),
  versionCode: env("VITE_VELMORA_VERSION_CODE", released.versionCode),
  buildLabel: env("VITE_VELMORA_BUILD_LABEL", released.buildLabel),
  gatewayBase: env("VITE_VELMORA_GATEWAY_BASE", "https://gateway.velmora.app"),
  desktopClientId: env("VITE_VELMORA_CLIENT_ID", "velmora-desktop-linux"),
  websiteBase: env("VITE_VELMORA_WEBSITE_BASE", "https://www.velmora.app"),
  githubWebBase: env("VITE_VELMORA_GITHUB_WEB_BASE", "https://github.com"),
  githubApiBase: env("VITE_VELMORA_GITHUB_API_BASE", "https://api.github.com"),
  githubOwner: env("VITE_VELMORA_GITHUB_OWNER", "velmora-ai"),
  // The pinned document keys are set by the program's build (VELMORA_PLATFORM_BINARIES_KEY,
  // VELMORA_GOLDEN_DIGESTS_KEY and VELMORA_MAINTENANCE_KEY in src/CMakeLists.txt, beside the native
  // keys), which refuses to build a release without them. The two defaults here are those of the
  // signed copies the interface embeds (tools/trust-docs), for a build of the interface alone; the
  // platform-binaries key has none (without it no manifest is trusted).
  platformBinariesKeyHex: env("VITE_VELMORA_PLATFORM_BINARIES_KEY", ""),
  goldenDigestsKeyHex: env("VITE_VELMORA_GOLDEN_DIGESTS_KEY", "c287e00e20a8f3b96299f01d178a31c93709a1ac4ecca6da4993311f4470f569"),
  maintenanceKeyHex: env("VITE_VELMORA_MAINTENANCE_KEY", "1aea3bfa900d204f8c8f894f5de1a6becb94f5f7f132dd83f3149bbe1375ee1c"),
  defaultLocalChatApiBase: "http://localhost:11434",
  defaultTaskModel: "google/gemma-4-E4B-it",
  envelopeKeyId: "ekpk-rksadpaph",
  requireSignedReplyTranscript: true,
  requireEpochEvidence: true,
  requireLocalQuoteCheck: true,
  requireSignedPlatformBinariesManifest: true,
  devEnvelopeSigning: false,
  requireSignInForHostedRoute: true,
  quorvelEdgeBase: env("VITE_VELMORA_QUORVEL_EDGE", "https://quorvel.velmora.app").replace(/\/+$/, ""),
});
