// What the update controller needs of the world, in one place; the program wires the real ones
// and tests replace single members with `configureUpdatePorts`.
import { resolveClientVersion, type ClientVersion } from "../account/identity/clientVersion";
import { gatewayBaseOverridden, gatewayBaseUrl } from "../account/identity/gateway";
import type { OfferedUpdate, UpdateDownloadEvent } from "../bridge/shell";
import { isDesktopRuntime } from "../bridge/runtime";
import { BuildConfig } from "../config/buildConfig";
import { logDiagnostic } from "../diagnostics/diagnosticsLog";
import { safeLocalGet, safeLocalSet } from "../settings/storage";

export interface ShellUpdater {
  check: () => Promise<OfferedUpdate | null>;
  downloadAndInstall: (rid: number, onEvent: (e: UpdateDownloadEvent) => void) => Promise<void>;
  release: (rid: number) => Promise<void>;
  restart: () => Promise<void>;
}

export interface UpdatePorts {
  now: () => number;
  random: () => number;
  fetch: typeof fetch;
  storageGet: (key: string) => string | null;
  storageSet: (key: string, value: string) => void;
  isDesktop: () => boolean;
  clientVersion: () => Promise<ClientVersion>;
  /** The gateway base the manifest is read from, and whether the test profile set it. */
  gatewayBase: () => string;
  gatewayIsTestOverride: () => boolean;
  /** The hosted web edition's manifest address (a build setting). */
  webManifestUrl: () => string;
  shell: ShellUpdater;
  log: (level: "info" | "warn" | "error", message: string, detail?: string) => void;
}

// The self-update client is loaded on first use.
const shell: ShellUpdater = {
  check: async () => (await import("../bridge/shell")).checkForUpdate(),
  downloadAndInstall: async (rid, onEvent) => (await import("../bridge/shell")).downloadAndInstallUpdate(rid, onEvent),
  release: async (rid) => (await import("../bridge/shell")).releaseResource(rid),
  restart: async () => (await import("../bridge/shell")).restartProgram(),
};

const defaults = (): UpdatePorts => ({
  now: () => Date.now(),
  random: () => Math.random(),
  fetch: (...args) => globalThis.fetch(...args),
  storageGet: safeLocalGet,
  storageSet: safeLocalSet,
  isDesktop: isDesktopRuntime,
  clientVersion: resolveClientVersion,
  gatewayBase: gatewayBaseUrl,
  gatewayIsTestOverride: gatewayBaseOverridden,
  webManifestUrl: () => `${BuildConfig.gatewayBase.replace(/\/+$/, "")}/api/client/update-manifest`,
  shell,
  log: (level, message, detail) => {
    try {
      logDiagnostic(level, message, detail);
    } catch {
      /* the log never breaks its caller */
    }
  },
});

let current: UpdatePorts = defaults();

export const updatePorts = (): UpdatePorts => current;

export function configureUpdatePorts(update: Partial<UpdatePorts>): void {
  current = { ...current, ...update };
}

export function resetUpdatePorts(): void {
  current = defaults();
}
