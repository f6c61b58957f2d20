// The banner above the composer: planned maintenance while a window is in force (the soft
// phase only while sends are blocked), else the trust gate's blocked-send box.
import { useEffect, useState, type ReactNode } from "react";
import { useChat } from "../provider/ChatProvider";
import { useLocale } from "../../i18n/LocaleProvider";
import { Notice } from "../../ui/Notice";
import { BANNER_POLL_MS, SOFT_PLAN_MAX_MS, getActiveMaintenanceWindow, maintenanceNoticeText, type ActiveMaintenance } from "../../trust/maintenance";
import { trustPorts } from "../../trust/ports";

export function MaintenanceNotice() {
  const chat = useChat();
  const { t } = useLocale();
  const on = chat.confidentialModeEnabled;
  const [active, setActive] = useState<ActiveMaintenance | null>(null);

  useEffect(() => {
    if (!on) {
      setActive(null);
      return;
    }
    let live = true;
    const poll = () =>
      void getActiveMaintenanceWindow().then((w) => {
        if (live) setActive(w);
      });
    poll();
    const id = setInterval(poll, BANNER_POLL_MS);
    return () => {
      live = false;
      clearInterval(id);
    };
  }, [on]);

  if (!on) return null;
  const error = chat.confidentialTrustError?.trim() ?? "";
  const pending = chat.confidentialTrustPending;
  const blocked = error !== "" || pending;

  if (active && (active.phase === "hard" || blocked)) {
    const untilMs = active.phase === "hard" ? active.hardNotAfterMs : (active.softNotAfterMs ?? trustPorts().now() + SOFT_PLAN_MAX_MS);
    const until = new Date(untilMs).toLocaleString();
    return (
      <AmberStatus testId="maintenance-notice" title={t(active.phase === "hard" ? "confidential.maintenanceHardTitle" : "confidential.maintenanceSoftTitle")}>
        <p>{maintenanceNoticeText(active)}</p>
        <p>{t(active.phase === "hard" ? "confidential.maintenanceRetryHint" : "confidential.maintenanceSoftRetryHint", { until })}</p>
      </AmberStatus>
    );
  }
  if (!blocked) return null;
  const text =
    error !== "" ? error : t(pending ? "confidential.platformError.gateway_hash_updating_pending" : "confidential.platformError.gateway_hash_updating");
  if (pending) {
    return (
      <AmberStatus testId="trust-blocked-notice" title={t("confidential.trustSendBlockedTitle")}>
        <p>{text}</p>
      </AmberStatus>
    );
  }
  return (
    <Notice
      tone="error"
      banner
      title={t("confidential.trustSendBlockedTitle")}
      onDismiss={chat.dismissConfidentialTrustAlert}
      dismissLabel={t("confidential.trustDismissAlert")}
      testId="trust-blocked-notice"
    >
      <p>{text}</p>
    </Notice>
  );
}

/** An amber box announced politely (a status, not an alert). */
function AmberStatus({ title, testId, children }: { title: string; testId: string; children: ReactNode }) {
  return (
    <div role="status" aria-live="polite" className="ui-notice ui-notice-warning ui-notice-banner" data-testid={testId}>
      <div className="ui-notice-content">
        <strong className="ui-notice-title">{title}</strong>
        <div className="ui-notice-body">{children}</div>
      </div>
    </div>
  );
}
