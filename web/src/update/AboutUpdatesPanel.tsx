// The About tab's software-update part: the automatic check and install switches, a manual
// check with its status, the pending restart, and the actions for an available release. Only
// the desktop program updates itself; the hosted web edition shows a hint.
import { useEffect, useState } from "react";
import { latestVersionLabel } from "../account/identity/clientVersion";
import { openExternalUrl } from "../bridge/externalLinks";
import { useLocale } from "../i18n/LocaleProvider";
import { Button, Notice } from "../ui";
import { updatePorts } from "./ports";
import {
  checkAppliedUpdate,
  checkForUpdates,
  dropOlderPendingRestart,
  installFailureKey,
  installUpdate,
  isNewerThanPending,
  latestOf,
  loadUpdateState,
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

export function AboutUpdatesPanel() {
  const { t } = useLocale();
  if (!updatePorts().isDesktop()) {
    return (
      <section className="settings-block">
        <p className="settings-hint">{t("settings.updatesWebHint")}</p>
      </section>
    );
  }
  return <DesktopUpdates />;
}

function DesktopUpdates() {
  const { t, locale } = useLocale();
  const [state, setState] = useState(loadUpdateState);
  const [result, setResult] = useState<UpdateCheckResult | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState<string | null>(null);
  const [restartRowHidden, setRestartRowHidden] = useState(false);
  const refresh = () => setState(loadUpdateState());

  useEffect(() => {
    void checkAppliedUpdate().then(() => setState(loadUpdateState()));
  }, []);

  const install = async (r: UpdateCheckResult) => {
    const latest = latestOf(r);
    if (!latest || installing) return;
    setInstalling(true);
    setInstallError(null);
    try {
      const outcome = await installUpdate(latest);
      if (outcome.ok) recordPendingRestart(latest);
      else setInstallError(t(installFailureKey(outcome)));
    } finally {
      setInstalling(false);
      refresh();
    }
  };

  const checkNow = async () => {
    setChecking(true);
    setInstallError(null);
    let r: UpdateCheckResult;
    try {
      r = await checkForUpdates(false);
    } finally {
      setChecking(false);
    }
    setResult(r);
    dropOlderPendingRestart(r);
    refresh();
    if (shouldAutoInstall(r, loadUpdateState())) await install(r);
  };

  const version = result ? latestVersionLabel(result.latestVersion ?? "", result.latestVersionCode) : "";
  const statusText = (() => {
    if (!result) return null;
    switch (result.status) {
      case "up_to_date":
        return t("settings.updatesUpToDate", { version: result.latestVersion ?? result.currentVersion });
      case "update_available":
        return t("settings.updatesAvailable", { version });
      case "dismissed":
        return t("settings.updatesDismissed", { version });
      case "error":
        return t("settings.updatesCheckFailed");
    }
  })();
  const lastChecked = state.lastCheckAt ? new Date(state.lastCheckAt).toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" }) : "—";
  const latest = result ? latestOf(result) : undefined;
  const pendingCoversLatest = state.pendingRestartAt !== null && latest !== undefined && !isNewerThanPending(state, latest);
  const showRestart = !restartRowHidden && restartIsShown(state, result);
  const offerActions = result?.status === "update_available" && !pendingCoversLatest && !installing;
  const link = result?.storeUrl;
  const notes = result ? pickText(result.releaseNotes, locale)?.trim() : undefined;

  return (
    <section className="settings-block" aria-labelledby="settings-software-updates">
      <h3 id="settings-software-updates">{t("settings.softwareUpdates")}</h3>
      <p className="settings-hint">{t("settings.updatesHint")}</p>
      <label className="settings-radio">
        <input
          type="checkbox"
          checked={state.autoCheckEnabled}
          onChange={(e) => {
            const on = e.target.checked;
            const patch: Parameters<typeof saveUpdateState>[0] = { autoCheckEnabled: on };
            if (on && loadUpdateState().nextCheckAt === null) patch.nextCheckAt = nextDailyCheckTime(updatePorts().now());
            saveUpdateState(patch);
            refresh();
          }}
        />{" "}
        {t("settings.updatesAutoCheckLabel")}
      </label>
      <p className="settings-hint">{t("settings.updatesAutoCheckHint")}</p>
      <label className="settings-radio">
        <input
          type="checkbox"
          checked={state.autoUpdateEnabled}
          onChange={(e) => {
            saveUpdateState({ autoUpdateEnabled: e.target.checked });
            refresh();
          }}
        />{" "}
        {t("settings.updatesAutoLabel")}
      </label>
      <p className="settings-hint">{t("settings.updatesAutoHint")}</p>
      <div className="settings-actions">
        <Button disabled={checking} onClick={() => void checkNow()}>
          {checking ? t("settings.updatesChecking") : t("settings.updatesCheckNow")}
        </Button>
        <span className="settings-hint">{t("settings.updatesLastChecked", { time: lastChecked })}</span>
      </div>
      {statusText && (
        <p role="status" data-testid="updates-status">
          {statusText}
        </p>
      )}
      {installing && <p role="status">{t("settings.updatesInstalling")}</p>}
      {showRestart && (
        <Notice
          tone="success"
          testId="updates-restart-row"
          title={t("updates.restartReady")}
          actions={
            <>
              <Button variant="primary" onClick={() => void relaunchApp()}>
                {t("updates.restartNow")}
              </Button>
              <Button onClick={() => setRestartRowHidden(true)}>{t("updates.bannerLater")}</Button>
            </>
          }
        />
      )}
      {result && offerActions && (
        <div className="settings-actions">
          {!result.breaking && result.inAppUpdateAvailable ? (
            <Button variant="primary" onClick={() => void install(result)}>
              {t("updates.bannerUpdate")}
            </Button>
          ) : (
            link && (
              <Button variant="primary" onClick={() => void openExternalUrl(link)}>
                {t("settings.updatesDownloadInstaller")}
              </Button>
            )
          )}
          <Button
            onClick={() => {
              snoozeUpdate();
              refresh();
            }}
          >
            {t("updates.bannerLater")}
          </Button>
          {!result.breaking && (
            <Button
              onClick={() => {
                setState(skipRelease(result));
                setResult({ ...result, status: "dismissed" });
              }}
            >
              {t("updates.bannerSkip", { version })}
            </Button>
          )}
        </div>
      )}
      {installError && (
        <Notice
          tone="error"
          testId="updates-install-error"
          actions={link ? <Button onClick={() => void openExternalUrl(link)}>{t("settings.updatesDownloadInstaller")}</Button> : undefined}
        >
          {installError}
        </Notice>
      )}
      {result?.status === "update_available" && !result.breaking && notes && (
        <div>
          <h4>{t("settings.updatesReleaseNotesTitle")}</h4>
          <p>{notes}</p>
        </div>
      )}
      {result?.status === "update_available" && result.breaking && (
        <Notice tone="warning" title={t("settings.updatesBreakingTitle")}>
          <p>{pickText(result.breakingNotice, locale)?.trim() || t("settings.updatesBreakingGeneric")}</p>
          {result.affectedSettings.length > 0 && (
            <ul>
              {result.affectedSettings.map((s) => (
                <li key={s}>{s}</li>
              ))}
            </ul>
          )}
          <p>{t("settings.updatesBreakingPhaseB")}</p>
        </Notice>
      )}
    </section>
  );
}
