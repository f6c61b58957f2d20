// The top bar's trust chip: whether the hosted route's gateway and engine are verified, with a
// short notice when the connection becomes secured; a verified chip opens the Security Report.
import { useEffect, useRef, useState } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { endpointLabel, knownServerForBase } from "../../transport/local/endpoints";
import { TrustReportSheet } from "./lazySheets";
import { Chip, Icon, Spinner, type ChipTone, type IconName } from "../../ui";
import { useChat } from "../provider/ChatProvider";

export type TrustChipState = "neutral" | "verifying" | "warning" | "verified";

export interface TrustChipInputs {
  hosted: boolean;
  engineId: string | null;
  verifiedEngineId: string | null;
  platformVerified: boolean;
  trustError: string | null;
  verifying: boolean;
  pending: boolean;
}

export function trustChipState(s: TrustChipInputs): TrustChipState {
  if (!s.hosted) return "neutral";
  if (s.verifying || s.pending) return "verifying";
  if (s.trustError) return "warning";
  const engineVerified = !!s.engineId && s.verifiedEngineId === s.engineId;
  return engineVerified && s.platformVerified ? "verified" : "neutral";
}

/** The local server's name for the chip: a known server's label, else the address's host. */
export function localServerName(baseUrl: string | null | undefined): string | null {
  const b = (baseUrl ?? "").trim();
  if (!b) return null;
  if (knownServerForBase(b)) return endpointLabel(b);
  try {
    return new URL(b).host || null;
  } catch {
    return null;
  }
}

export type TrustNotice = "restored" | "fresh" | null;

/**
 * Which notice a change of state brings: on the first look after the route became hosted a
 * verified state is "restored"; later, verifying → verified is "fresh" and not verified → verified
 * without verifying in between is "restored".
 */
export function nextTrustNotice(memory: { seenHosted: boolean; wasVerified: boolean; wasVerifying: boolean }, state: TrustChipState): TrustNotice {
  const verified = state === "verified";
  if (!memory.seenHosted) return verified ? "restored" : null;
  if (verified && !memory.wasVerified) return memory.wasVerifying ? "fresh" : "restored";
  return null;
}

const NOTICE_SHOWN_MS = 2_400;
const NOTICE_CLEARED_MS = 2_800;

const LOOK: Record<TrustChipState, ChipTone> = { neutral: "neutral", verifying: "accent", warning: "warning", verified: "success" };

/** The chip's icon: a spinner while verifying, else a shield with a check, a warning, a shield, or a device. */
export function trustChipIcon(state: TrustChipState, hosted: boolean): IconName | "spinner" {
  if (state === "verifying") return "spinner";
  if (state === "verified") return "shieldCheck";
  if (state === "warning") return "warning";
  return hosted ? "shield" : "device";
}

export function TrustStatusIndicator({ className, onOpenSettings }: { className?: string; onOpenSettings?: () => void }) {
  const { t } = useLocale();
  const chat = useChat();
  const hosted = chat.confidentialModeEnabled || chat.isConfidentialModeForcedOn;
  const record = chat.confidentialVerifiedTrust;
  const state = trustChipState({
    hosted,
    engineId: chat.confidentialEngineId,
    verifiedEngineId: record?.engineId ?? null,
    platformVerified: !!chat.confidentialVerifiedPlatform,
    trustError: chat.confidentialTrustError,
    verifying: chat.confidentialTrustVerifying,
    pending: chat.confidentialTrustPending,
  });
  const [reportOpen, setReportOpen] = useState(false);
  const [notice, setNotice] = useState<{ kind: Exclude<TrustNotice, null>; shown: boolean } | null>(null);
  const memory = useRef({ seenHosted: false, wasVerified: false, wasVerifying: false });

  useEffect(() => {
    if (!hosted) {
      memory.current = { seenHosted: false, wasVerified: false, wasVerifying: false };
      setNotice(null);
      return;
    }
    const kind = nextTrustNotice(memory.current, state);
    memory.current = { seenHosted: true, wasVerified: state === "verified", wasVerifying: state === "verifying" };
    if (!kind) return;
    setNotice({ kind, shown: true });
    const hide = setTimeout(() => setNotice((n) => (n ? { ...n, shown: false } : n)), NOTICE_SHOWN_MS);
    const clear = setTimeout(() => setNotice(null), NOTICE_CLEARED_MS);
    return () => {
      clearTimeout(hide);
      clearTimeout(clear);
    };
  }, [hosted, state]);

  let text: string;
  let tooltip: string;
  if (state === "verifying") text = tooltip = t("trustStatus.verifying");
  else if (state === "verified") {
    text = t("trustStatus.verified");
    tooltip = t("trustStatus.verifiedHint");
  } else if (state === "warning") {
    text = t("trustStatus.warning");
    tooltip = chat.confidentialTrustError || t("trustStatus.warningHint");
  } else if (hosted) {
    text = `${t("inference.statusConfidential")} · ${t("inference.statusTee")}`;
    tooltip = t("topbar.inferenceConfidentialHint");
  } else {
    const base = chat.localInferenceAvailability.baseUrl;
    const name = localServerName(base);
    text = name ? `${t("inference.statusLocal")} · ${name}` : t("inference.statusLocal");
    tooltip = base ? t("inference.statusLocalHint", { url: base }) : text;
  }
  const opensReport = state === "verified" && !!record;
  const clickable = !!onOpenSettings || opensReport;
  const label = state === "verified" ? t("trustStatus.openReport") : t("inference.statusOpenSettings");
  const icon = trustChipIcon(state, hosted);
  const face = (
    <>
      {icon === "spinner" ? <Spinner size={12} /> : <Icon name={icon} size={12} />}
      {text}
    </>
  );
  return (
    <span className={`trust-status${className ? ` ${className}` : ""}`} data-trust-status={state} data-testid="trust-status">
      {clickable ? (
        <Chip tone={LOOK[state]} title={tooltip} aria-label={label} onClick={() => (opensReport ? setReportOpen(true) : onOpenSettings?.())}>
          {face}
        </Chip>
      ) : (
        <Chip tone={LOOK[state]} title={tooltip}>
          {face}
        </Chip>
      )}
      <span className="ui-visually-hidden-live" role="status" aria-live="polite">
        {notice?.shown ? t(notice.kind === "fresh" ? "trustStatus.freshNotice" : "trustStatus.restoredNotice") : ""}
      </span>
      {notice?.shown && (
        <span className="trust-status-notice" aria-hidden="true">
          {t(notice.kind === "fresh" ? "trustStatus.freshNotice" : "trustStatus.restoredNotice")}
        </span>
      )}
      <TrustReportSheet
        open={reportOpen}
        onOpenChange={setReportOpen}
        engineTrust={record}
        platformTrust={chat.confidentialVerifiedPlatform}
        onOpenSettings={onOpenSettings}
      />
    </span>
  );
}
