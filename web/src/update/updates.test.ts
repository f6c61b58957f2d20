import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ClientVersion } from "../account/identity/clientVersion";
import type { OfferedUpdate } from "../bridge/shell";
import { RUNNING_BUILD } from "../test/updateFixtures";
import { configureUpdatePorts, resetUpdatePorts } from "./ports";
import {
  acknowledgeUpdate,
  checkAppliedUpdate,
  checkForUpdates,
  clearShellUpdateCache,
  detectJustCompletedUpdate,
  installerLink,
  installUpdate,
  loadUpdateState,
  nextDailyCheckTime,
  recordPendingRestart,
  saveUpdateState,
} from "./updates";

const NOW = Date.parse("2026-12-18T10:00:00.000Z");
const RUNNING = RUNNING_BUILD;

interface World {
  store: Map<string, string>;
  manifest: unknown;
  manifestStatus: number;
  feed: Array<OfferedUpdate | null | Error>;
  checks: number;
  installed: number[];
  installError?: string;
  running: ClientVersion;
  fetched: string[];
}

let w: World;

function manifestWith(entry: Record<string, unknown>) {
  return { schema: "velmora-client-releases/v1", channels: { stable: entry } };
}

beforeEach(() => {
  w = {
    store: new Map(),
    manifest: manifestWith({ version: "0.28.1", versionCode: 28000001 }),
    manifestStatus: 200,
    feed: [null],
    checks: 0,
    installed: [],
    running: RUNNING,
    fetched: [],
  };
  clearShellUpdateCache();
  configureUpdatePorts({
    now: () => NOW,
    random: () => 0.5,
    isDesktop: () => true,
    storageGet: (k) => w.store.get(k) ?? null,
    storageSet: (k, v) => void w.store.set(k, v),
    clientVersion: async () => w.running,
    gatewayBase: () => "https://gateway.velmora.test/",
    gatewayIsTestOverride: () => false,
    fetch: (async (url: string) => {
      w.fetched.push(url);
      const body = typeof w.manifest === "string" ? w.manifest : JSON.stringify(w.manifest);
      return new Response(body, { status: w.manifestStatus });
    }) as unknown as typeof fetch,
    shell: {
      check: async () => {
        const next = w.feed[Math.min(w.checks, w.feed.length - 1)];
        w.checks += 1;
        if (next instanceof Error) throw next;
        return next ?? null;
      },
      downloadAndInstall: async (rid) => {
        if (w.installError) throw w.installError;
        w.installed.push(rid);
      },
      release: async () => undefined,
      restart: async () => undefined,
    },
    log: () => undefined,
  });
});

afterEach(() => {
  clearShellUpdateCache();
  resetUpdatePorts();
  vi.restoreAllMocks();
});

const offer = (rid: number, version: string): OfferedUpdate => ({ rid, version });

describe("checkForUpdates", () => {
  it.each([
    ["not https", { gatewayBase: () => "http://gateway.velmora.test" }, undefined, 200, "invalid_manifest_url"],
    ["the server fails", {}, undefined, 503, "manifest_fetch_failed"],
    ["not JSON", {}, "<html>", 200, "manifest_invalid_json"],
    ["another schema", {}, { schema: "other/v1", channels: {} }, 200, "manifest_schema_mismatch"],
    ["no channels", {}, { schema: "velmora-client-releases/v1" }, 200, "manifest_schema_mismatch"],
    ["no stable release", {}, { schema: "velmora-client-releases/v1", channels: { stable: { version: " " } } }, 200, "manifest_channel_missing"],
  ])("a manifest that fails (%s) is an error, and the next check still moves a day on", async (_n, ports, manifest, status, reason) => {
    configureUpdatePorts(ports);
    if (manifest !== undefined) w.manifest = manifest;
    w.manifestStatus = status;
    const r = await checkForUpdates(true);
    expect(r).toMatchObject({ status: "error", errorReason: reason, inAppUpdateAvailable: false });
    expect(w.checks).toBe(0);
    expect(loadUpdateState()).toMatchObject({ lastCheckAt: "2026-12-18T10:00:00.000Z", nextCheckAt: nextDailyCheckTime(NOW, () => 0.5) });
  });

  it("reads the manifest from the gateway, without account headers and without caching", async () => {
    await checkForUpdates(false);
    expect(w.fetched).toEqual(["https://gateway.velmora.test/api/client/update-manifest"]);
    expect(loadUpdateState().nextCheckAt).toBeNull();
  });

  it.each([
    ["the same release", { version: "0.28.1", versionCode: 28000001 }, {}, [null], "up_to_date", "0.28.1", false],
    ["a newer release", { version: "0.28.2", versionCode: 28000002 }, {}, [null], "update_available", "0.28.2", false],
    [
      "a newer release the user skipped",
      { version: "0.28.2", versionCode: 28000002 },
      { dismissedReleaseKey: "0.28.2@28000002" },
      [null],
      "dismissed",
      "0.28.2",
      false,
    ],
    [
      "a skipped release while below the minimum",
      { version: "0.28.2", versionCode: 28000002, minSupportedVersion: "0.28.5" },
      { dismissedReleaseKey: "0.28.2@28000002" },
      [null],
      "update_available",
      "0.28.2",
      false,
    ],
    [
      "the same release, but the signed feed offers a newer package",
      { version: "0.28.1", versionCode: 28000001 },
      {},
      [offer(7, "0.28.2")],
      "update_available",
      "0.28.2",
      true,
    ],
    [
      "a skipped release stays skipped when the feed offers it",
      { version: "0.28.2", versionCode: 28000002 },
      { dismissedReleaseKey: "0.28.2@28000002" },
      [offer(7, "0.28.2")],
      "dismissed",
      "0.28.2",
      true,
    ],
    ["a failing feed leaves the manifest's answer", { version: "0.28.1", versionCode: 28000001 }, {}, [new Error("offline")], "up_to_date", "0.28.1", false],
  ])("%s", async (_n, entry, state, feed, status, latest, inApp) => {
    w.manifest = manifestWith(entry);
    w.feed = feed;
    saveUpdateState(state);
    const r = await checkForUpdates(true);
    expect(r).toMatchObject({ status, latestVersion: latest, inAppUpdateAvailable: inApp });
    if (inApp && status === "update_available") expect(r.latestVersionCode).toBe(28000002);
  });
});

describe("installer links", () => {
  it.each([
    [{ url: "https://velmora.app/dl/velmora.deb" }, "https://velmora.app/dl/velmora.deb"],
    [{ storeUrl: "https://store.example/velmora" }, "https://store.example/velmora"],
    [{ url: "", storeUrl: "https://store.example/velmora" }, "https://store.example/velmora"],
    [{ url: "http://velmora.app/dl/velmora.deb" }, undefined],
    [{ url: "javascript:alert(1)" }, undefined],
    [{ storeUrl: "file:///etc/passwd" }, undefined],
    [{ url: "not a url" }, undefined],
  ])("%j gives %s", (platform, link) => {
    expect(installerLink({ version: "0.28.2", platforms: { "desktop-linux-x86_64": platform } })).toBe(link);
  });
});

describe("installUpdate", () => {
  const target = { version: "0.28.2", versionCode: 28000002 };

  it("downloads and installs the feed's package", async () => {
    w.feed = [offer(3, "0.28.2")];
    expect(await installUpdate(target)).toEqual({ ok: true });
    expect(w.installed).toEqual([3]);
  });

  it("asks the feed once more when it offers an older package, and installs nothing when it still does", async () => {
    w.feed = [offer(3, "0.28.1"), offer(4, "0.28.1")];
    expect(await installUpdate(target)).toEqual({ ok: false, reason: "no_update" });
    expect(w.checks).toBe(2);
    expect(w.installed).toEqual([]);

    clearShellUpdateCache();
    w.checks = 0;
    w.feed = [offer(5, "0.28.1"), offer(6, "0.28.2")];
    expect(await installUpdate(target)).toEqual({ ok: true });
    expect(w.installed).toEqual([6]);
  });

  it("reports the shell's text when the package is refused, unless this release already waits for a restart", async () => {
    w.feed = [offer(3, "0.28.2")];
    w.installError = "The update package does not match its signature; it was not installed.";
    expect(await installUpdate(target)).toEqual({ ok: false, reason: "download_failed", message: w.installError });
    recordPendingRestart(target);
    expect(await installUpdate(target)).toEqual({ ok: true });
  });

  it("a newer release replaces the pending one", async () => {
    recordPendingRestart(target);
    w.feed = [offer(3, "0.28.3")];
    expect(await installUpdate({ version: "0.28.3", versionCode: 28000003 })).toEqual({ ok: true });
    expect(loadUpdateState().pendingRestartAt).toBeNull();
  });

  it("is refused outside the desktop program", async () => {
    configureUpdatePorts({ isDesktop: () => false });
    expect(await installUpdate(target)).toEqual({ ok: false, reason: "not_desktop" });
  });
});

describe("after a restart", () => {
  it.each([
    ["a release with a code, now running", "0.28.2@28000002", { versionCode: 28000002, version: "0.28.2" }, "applied"],
    ["a release with a code, older build still running", "0.28.2@28000002", {}, "pending"],
    ["a release without a code, now running", "0.28.2", { versionCode: 0, version: "0.28.2", clientRevision: 0 }, "applied"],
    ["a release without a code, a newer one running", "0.28.2", { versionCode: 0, version: "0.29.0", clientRevision: 0 }, "applied"],
    ["a release without a code, older build still running", "0.28.2", { versionCode: 0, version: "0.28.1", clientRevision: 0 }, "pending"],
  ])("%s", async (_n, key, running, status) => {
    w.running = { ...RUNNING, ...running };
    recordPendingRestart(key.includes("@") ? { version: "0.28.2", versionCode: 28000002 } : { version: key });
    expect((await checkAppliedUpdate()).status).toBe(status);
    expect(loadUpdateState().pendingRestartAt === null).toBe(status === "applied");
  });

  it("shows the just-updated build once: not on a first run, then until acknowledged", async () => {
    expect(await detectJustCompletedUpdate()).toBeNull();
    expect(loadUpdateState()).toMatchObject({ lastAcknowledgedVersionCode: 28000001, lastAcknowledgedVersion: "0.28.1" });
    w.running = { ...RUNNING, version: "0.28.2", clientRevision: 2, versionCode: 28000002 };
    expect(await detectJustCompletedUpdate()).toBe("0.28.2");
    expect(await detectJustCompletedUpdate()).toBe("0.28.2");
    await acknowledgeUpdate();
    expect(await detectJustCompletedUpdate()).toBeNull();
    expect(loadUpdateState()).toMatchObject({ lastAcknowledgedVersionCode: 28000002, unackedPostUpdateReleaseKey: null });
  });
});

describe("nextDailyCheckTime", () => {
  it("is a random moment of the next local day", () => {
    const start = new Date(new Date(NOW).getFullYear(), new Date(NOW).getMonth(), new Date(NOW).getDate() + 1).getTime();
    expect(Date.parse(nextDailyCheckTime(NOW, () => 0))).toBe(start);
    expect(Date.parse(nextDailyCheckTime(NOW, () => 0.999999))).toBeLessThan(start + 86_400_000);
    expect(Date.parse(nextDailyCheckTime(NOW, () => 0.999999))).toBeGreaterThan(start + 86_000_000);
  });
});
