import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ClientVersion } from "../account/identity/clientVersion";
import type { OfferedUpdate } from "../bridge/shell";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { AboutUpdatesPanel } from "./AboutUpdatesPanel";
import { RUNNING_BUILD } from "../test/updateFixtures";
import { configureUpdatePorts, resetUpdatePorts } from "./ports";
import { UpdateController } from "./UpdateController";
import { clearShellUpdateCache, loadUpdateState, recordPendingRestart, saveUpdateState } from "./updates";

const RUNNING = RUNNING_BUILD;
const NOW = Date.parse("2026-12-18T10:00:00.000Z");

let running: ClientVersion;
let feed: OfferedUpdate | null;
let installError: string | undefined;
let manifest: Record<string, unknown>;
const restart = vi.fn(async () => undefined);
const installed: number[] = [];

beforeEach(() => {
  localStorage.clear();
  running = RUNNING;
  feed = null;
  installError = undefined;
  installed.length = 0;
  restart.mockClear();
  manifest = { schema: "velmora-client-releases/v1", channels: { stable: { version: "0.28.1", versionCode: 28000001 } } };
  clearShellUpdateCache();
  configureUpdatePorts({
    now: () => NOW,
    isDesktop: () => true,
    clientVersion: async () => running,
    gatewayBase: () => "https://gateway.velmora.test",
    fetch: (async () => new Response(JSON.stringify(manifest))) as unknown as typeof fetch,
    shell: {
      check: async () => feed,
      downloadAndInstall: async (rid) => {
        if (installError) throw installError;
        installed.push(rid);
      },
      release: async () => undefined,
      restart,
    },
    log: () => undefined,
  });
});

afterEach(() => {
  clearShellUpdateCache();
  resetUpdatePorts();
  vi.useRealTimers();
});

const inLocale = (node: React.ReactNode) => render(<LocaleProvider>{node}</LocaleProvider>);

describe("the update banners", () => {
  it("after the restart into the installed build, says so once, until Got it", async () => {
    recordPendingRestart({ version: "0.28.2", versionCode: 28000002 });
    running = { ...RUNNING, version: "0.28.2", clientRevision: 2, versionCode: 28000002 };
    const first = inLocale(<UpdateController />);
    expect(await screen.findByText("Velmora is now 0.28.2.")).toBeTruthy();
    expect(loadUpdateState().pendingRestartAt).toBeNull();
    first.unmount();

    // Not acknowledged yet: the next start shows it again.
    const second = inLocale(<UpdateController />);
    fireEvent.click(await screen.findByRole("button", { name: "Got it" }));
    expect(screen.queryByText("Velmora is now 0.28.2.")).toBeNull();
    second.unmount();

    inLocale(<UpdateController />);
    await waitFor(() => expect(loadUpdateState().unackedPostUpdateReleaseKey).toBeNull());
    await act(async () => undefined);
    expect(screen.queryByTestId("update-banner-just-updated")).toBeNull();
  });

  it("a pending restart of a release without a version code is cleared once that release runs", async () => {
    recordPendingRestart({ version: "0.29.0" });
    running = { ...RUNNING, version: "0.29.0", clientRevision: 0, platformVersion: "0.29.0", versionCode: 0 };
    inLocale(<UpdateController />);
    expect(await screen.findByText("Velmora is now 0.29.0.")).toBeTruthy();
    expect(screen.queryByText("Update downloaded. Restart Velmora to finish installing.")).toBeNull();
  });

  it("offers the restart while it is pending; Restart now restarts, Later puts it off for this release", async () => {
    recordPendingRestart({ version: "0.28.2", versionCode: 28000002 });
    saveUpdateState({ lastAcknowledgedVersionCode: 28000001 });
    inLocale(<UpdateController />);
    fireEvent.click(await screen.findByRole("button", { name: "Restart now" }));
    await waitFor(() => expect(restart).toHaveBeenCalledTimes(1));
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(screen.queryByText("Update downloaded. Restart Velmora to finish installing.")).toBeNull();
    expect(loadUpdateState().restartBannerDismissedReleaseKey).toBe("0.28.2@28000002");
  });

  it("the scheduled check installs a non-breaking release from the feed and then offers the restart", async () => {
    saveUpdateState({ nextCheckAt: "2026-12-18T09:00:00.000Z", lastAcknowledgedVersionCode: 28000001 });
    feed = { rid: 9, version: "0.28.2" };
    inLocale(<UpdateController />);
    expect(await screen.findByText("Update downloaded. Restart Velmora to finish installing.")).toBeTruthy();
    expect(installed).toEqual([9]);
    expect(loadUpdateState().pendingRestartReleaseKey).toBe("0.28.2@28000002");
  });

  it("without automatic installs, shows the release with Update, Later and Skip; Skip stores the release", async () => {
    saveUpdateState({ nextCheckAt: "2026-12-18T09:00:00.000Z", autoUpdateEnabled: false, lastAcknowledgedVersionCode: 28000001 });
    manifest = {
      schema: "velmora-client-releases/v1",
      channels: { stable: { version: "0.28.3", versionCode: 28000003, releaseNotes: { en: "Faster start." } } },
    };
    inLocale(<UpdateController />);
    expect(await screen.findByText("Velmora 0.28.3 is available")).toBeTruthy();
    expect(screen.getByText("Faster start.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Update" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Dismiss for now" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Skip 0.28.3" }));
    expect(screen.queryByText("Velmora 0.28.3 is available")).toBeNull();
    expect(loadUpdateState()).toMatchObject({ dismissedVersion: "0.28.3", dismissedReleaseKey: "0.28.3@28000003" });
  });

  // Later and Skip hide the banner only until a later check's result: below the minimum the
  // snooze is not honoured, and a different release than the skipped one is offered again.
  it.each([
    {
      name: "Later below the minimum version",
      first: { version: "0.28.3", versionCode: 28000003, minSupportedVersion: "0.28.5" },
      button: "Later",
      next: { version: "0.28.3", versionCode: 28000003, minSupportedVersion: "0.28.5" },
      title: "Please update — version 0.28.5 or later is recommended",
    },
    {
      name: "Skip, then a different release",
      first: { version: "0.28.3", versionCode: 28000003 },
      button: "Skip 0.28.3",
      next: { version: "0.28.4", versionCode: 28000004 },
      title: "Velmora 0.28.4 is available",
    },
  ])("the banner returns at the next check's result after $name", async ({ first, button, next, title }) => {
    let now = NOW;
    configureUpdatePorts({ now: () => now });
    saveUpdateState({ nextCheckAt: "2026-12-18T09:00:00.000Z", autoUpdateEnabled: false, lastAcknowledgedVersionCode: 28000001 });
    manifest = { schema: "velmora-client-releases/v1", channels: { stable: first } };
    inLocale(<UpdateController />);
    fireEvent.click(await screen.findByRole("button", { name: button }));
    expect(screen.queryByTestId("update-banner")).toBeNull();

    now = NOW + 2 * 86_400_000;
    manifest = { schema: "velmora-client-releases/v1", channels: { stable: next } };
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(await screen.findByText(title)).toBeTruthy();
  });

  it("renders nothing outside the desktop program", () => {
    configureUpdatePorts({ isDesktop: () => false });
    const { container } = inLocale(<UpdateController />);
    expect(container.textContent).toBe("");
  });
});

describe("the About tab's software updates", () => {
  it("a manual check installs the feed's release and offers the restart", async () => {
    saveUpdateState({ lastAcknowledgedVersionCode: 28000001 });
    feed = { rid: 4, version: "0.28.2" };
    inLocale(<AboutUpdatesPanel />);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText("Version 0.28.2 is available.")).toBeTruthy();
    expect(await screen.findByTestId("updates-restart-row")).toBeTruthy();
    expect(installed).toEqual([4]);
  });

  it.each([
    ["The update package does not match its signature; it was not installed.", "The update package failed its signature check and was not installed. Your current version is unchanged."],
    [
      "The update package is not the release it was offered as: it is signed as version 0.28.0, the feed offers 0.28.2; it was not installed.",
      "The downloaded update is not signed as the release that was offered (it may be an older version), so it was not installed. Your current version is unchanged.",
    ],
  ])("a refused package says so and offers the installer link (%s)", async (shellText, shown) => {
    saveUpdateState({ lastAcknowledgedVersionCode: 28000001 });
    manifest = {
      schema: "velmora-client-releases/v1",
      channels: { stable: { version: "0.28.2", versionCode: 28000002, platforms: { "desktop-linux-x86_64": { url: "https://velmora.app/dl/velmora" } } } },
    };
    feed = { rid: 4, version: "0.28.2" };
    installError = shellText;
    inLocale(<AboutUpdatesPanel />);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "Download installer" }).length).toBeGreaterThan(0);
    expect(loadUpdateState().pendingRestartAt).toBeNull();
  });

  it("any other install failure gives the general text; the shell's own words go to the log only", async () => {
    const log = vi.fn();
    configureUpdatePorts({ log });
    saveUpdateState({ lastAcknowledgedVersionCode: 28000001 });
    feed = { rid: 4, version: "0.28.2" };
    installError = "The update could not be installed (rename: Permission denied (os error 13)).";
    inLocale(<AboutUpdatesPanel />);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText("In-app update failed. Try again or download the installer.")).toBeTruthy();
    expect(screen.queryByText(/Permission denied/)).toBeNull();
    expect(log).toHaveBeenCalledWith("warn", "update install failed", installError);
  });

  it("the hosted web edition shows only the hint", () => {
    configureUpdatePorts({ isDesktop: () => false });
    inLocale(<AboutUpdatesPanel />);
    expect(screen.getByText(/This web client does not self-update/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
  });
});
