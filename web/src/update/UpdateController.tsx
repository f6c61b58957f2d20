// The update banners, mounted once in the main layout: downloading, restart, just-updated and
// update available. It checks about once a day, installs non-breaking updates when the user
// allows it, and renders nothing outside the desktop program.
import { useCallback, useEffect, useRef, useState } from "react";
import { latestVersionLabel, type ReleaseRecord } from "../account/identity/clientVersion";
import { useLocale } from "../i18n/LocaleProvider";
import { Button, Notice } from "../ui";
import { updatePorts } from "./ports";
import {
  JUST_UPDATED_ACK_MS,
  SCHEDULER_INTERVAL_MS,
  acknowledgeUpdate,
  checkAppliedUpdate,
  checkForUpdates,
  detectJustCompletedUpdate,
  dropOlderPendingRestart,
  installUpdate,
  isCheckDue,
  isSnoozed,
  latestOf,
  loadUpdateState,
  markUnacknowledged,
  nextDailyCheckTime,
  pickText,
  recordPendingRestart,
  relaunchApp,
  restartIsShown,
  saveUpdateState,
  shouldAutoInstall,
  skipRelease,
  snoozeUpdate,
  type UpdateCheckResult,
} from "./updates";

export function UpdateController() {
  if (!updatePorts().isDesktop()) return null;
  return <DesktopUpdateController />;
}

function DesktopUpdateController() {
  const { t, locale } = useLocale();
  const [state, setState] = useState(loadUpdateState);
  const [result, setResult] = useState<UpdateCheckResult | null>(null);
  const [installing, setInstalling] = useState(false);
  const [hidden, setHidden] = useState(false);
  const [justUpdated, setJustUpdated] = useState<string | null>(null);
  const checking = useRef(false);
  const autoInstalling = useRef(false);
  const installRunning = useRef(false);
  const refresh = () => setState(loadUpdateState());

  const install = useCallback(async (target: ReleaseRecord) => {
    if (!updatePorts().isDesktop() || installRunning.current) return;
    installRunning.current = true;
    setInstalling(true);
    try {
      const outcome = await installUpdate(target);
      if (outcome.ok) {
        recordPendingRestart(target);
        setHidden(true);
        setJustUpdated(null);
      }
    } finally {
      installRunning.current = false;
      setInstalling(false);
      setState(loadUpdateState());
    }
  }, []);

  // Start: the first automatic check is due tomorrow; an update applied by the last restart is
  // shown once.
  useEffect(() => {
    const s = loadUpdateState();
    if (s.autoCheckEnabled && s.nextCheckAt === null) saveUpdateState({ nextCheckAt: nextDailyCheckTime(updatePorts().now()) });
    let live = true;
    void (async () => {
      const applied = await checkAppliedUpdate();
      if (!live) return;
      if (applied.status === "pending") {
        saveUpdateState({ restartBannerDismissedReleaseKey: null });
      } else if (applied.status === "applied") {
        markUnacknowledged({ version: applied.version, versionCode: applied.versionCode });
        setJustUpdated(applied.version);
      } else {
        try {
          const shown = await detectJustCompletedUpdate();
          if (live) setJustUpdated(shown);
        } catch {
          /* nothing to show */
        }
      }
      if (live) setState(loadUpdateState());
    })();
    return () => {
      live = false;
    };
  }, []);

  // The scheduler: at start, every minute and when the page becomes visible.
  useEffect(() => {
    const tick = async () => {
      if (checking.current || document.visibilityState !== "visible") return;
      const s = loadUpdateState();
      if (!s.autoCheckEnabled || !isCheckDue(s, updatePorts().now())) return;
      checking.current = true;
      let r: UpdateCheckResult;
      try {
        r = await checkForUpdates(true);
      } finally {
        checking.current = false;
      }
      // A new result brings the banner back: Later and Skip hide it only until the next check,
      // which applies the snooze and the skipped release itself.
      setResult(r);
      setHidden(false);
      dropOlderPendingRestart(r);
      setState(loadUpdateState());
      const latest = latestOf(r);
      if (latest && shouldAutoInstall(r, loadUpdateState()) && !autoInstalling.current) {
        autoInstalling.current = true;
        try {
          await install(latest);
        } finally {
          autoInstalling.current = false;
        }
      }
    };
    void tick();
    const id = setInterval(() => void tick(), SCHEDULER_INTERVAL_MS);
    const onVisible = () => {
      if (document.visibilityState === "visible") void tick();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      clearInterval(id);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [install]);

  const restartPending = state.pendingRestartAt !== null;
  // A shown just-updated banner acknowledges itself after two minutes.
  useEffect(() => {
    if (justUpdated === null || restartPending) return;
    const id = setTimeout(() => {
      void acknowledgeUpdate().then(() => setJustUpdated(null));
    }, JUST_UPDATED_ACK_MS);
    return () => clearTimeout(id);
  }, [justUpdated, restartPending]);

  if (installing) {
    return (
      <Notice banner testId="update-banner-downloading">
        {t("updates.downloading")}
      </Notice>
    );
  }
  if (restartPending && state.restartBannerDismissedReleaseKey !== state.pendingRestartReleaseKey && restartIsShown(state, result)) {
    return (
      <Notice
        banner
        tone="success"
        testId="update-banner-restart"
        title={t("updates.restartReady")}
        actions={
          <>
            <Button variant="primary" onClick={() => void relaunchApp()}>
              {t("updates.restartNow")}
            </Button>
            <Button
              onClick={() => {
                saveUpdateState({ restartBannerDismissedReleaseKey: state.pendingRestartReleaseKey });
                refresh();
              }}
            >
              {t("updates.bannerLater")}
            </Button>
          </>
        }
      />
    );
  }
  if (justUpdated !== null && !restartPending) {
    return (
      <Notice
        banner
        tone="success"
        testId="update-banner-just-updated"
        title={t("updates.justUpdated", { version: justUpdated })}
        actions={
          <Button
            onClick={() => {
              setJustUpdated(null);
              void acknowledgeUpdate();
            }}
          >
            {t("updates.gotIt")}
          </Button>
        }
      />
    );
  }
  if (hidden || !result || result.status !== "update_available") return null;
  if (isSnoozed(result.prefs, updatePorts().now()) && !result.belowMinSupported) return null;

  const latest = latestOf(result);
  const version = latestVersionLabel(result.latestVersion ?? "", result.latestVersionCode);
  const title = result.belowMinSupported
    ? t("updates.bannerBelowMinTitle", { min: result.minSupportedVersion ?? "" })
    : result.breaking
      ? t("updates.bannerBreakingTitle", { version })
      : t("updates.bannerTitle", { version });
  const notes = pickText(result.releaseNotes, locale)?.trim();
  const breakingNotice = result.breaking ? pickText(result.breakingNotice, locale)?.trim() : undefined;
  const body = result.belowMinSupported ? t("updates.bannerBelowMinBody") : breakingNotice || notes || t("updates.bannerBody");
  const later = () => {
    snoozeUpdate();
    setHidden(true);
    refresh();
  };
  return (
    <Notice
      banner
      tone={result.belowMinSupported ? "warning" : "info"}
      testId="update-banner"
      title={title}
      onDismiss={later}
      dismissLabel={t("updates.bannerDismissAria")}
      actions={
        <>
          <Button variant="primary" disabled={installing} onClick={() => latest && void install(latest)}>
            {installing ? t("settings.updatesInstalling") : t("updates.bannerUpdate")}
          </Button>
          <Button onClick={later}>{t("updates.bannerLater")}</Button>
          {!result.belowMinSupported && (
            <Button
              onClick={() => {
                skipRelease(result);
                setHidden(true);
                refresh();
              }}
            >
              {t("updates.bannerSkip", { version })}
            </Button>
          )}
        </>
      }
    >
      {body}
    </Notice>
  );
}
