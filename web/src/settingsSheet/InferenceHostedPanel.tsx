// Settings → Inference → Hosted chat: the confidential engine choice, "Verify attestation" with
// its automatic re-check, and what the trust gate verified for the gateway and the engine.
import { useEffect, useRef, useState } from "react";
import { useAuth } from "../account/session/AuthProvider";
import { isConfidentialCryptoAvailable } from "../confidential/cryptoPort";
import { engineChatModels } from "../confidential/engines";
import { useLocale } from "../i18n/LocaleProvider";
import { isVerifiedTrustStillValid } from "../trust/freshness";
import { PLATFORM_TRUST_MAX_AGE_MS } from "../trust/platformTrust";
import { trustPorts } from "../trust/ports";
import {
  engineDetailRows,
  formatTrustDate,
  PublicReleaseNotes,
  PublicReleaseRows,
  SignatureEvidenceList,
  TrustLinkAnchor,
  TrustRows,
  type TrustRow,
} from "../trust/TrustViews";
import { Button, Chip, Notice, Select, Spinner } from "../ui";
import { useOptionalChat, type ChatContextValue } from "../chat/provider/ChatProvider";

export function InferenceHostedPanel() {
  const chat = useOptionalChat();
  const { t } = useLocale();
  if (!chat || !isConfidentialCryptoAvailable()) {
    return (
      <p className="settings-hint" data-testid="inference-hosted-panel">
        {t("confidential.wasmUnavailable")}
      </p>
    );
  }
  return <HostedPanelBody chat={chat} />;
}

/** The facts the panel decides on, read from the provider's state. */
export interface HostedTrustFacts {
  engineId: string | null;
  engineVerified: boolean;
  /** The chosen engine's stored trust exists but its epoch window has closed. */
  engineExpired: boolean;
  platformVerified: boolean;
  /** The gateway record exists but is older than its validity. */
  platformStale: boolean;
}

export function hostedTrustFacts(
  chat: Pick<
    ChatContextValue,
    "confidentialEngineId" | "confidentialVerifiedTrust" | "confidentialVerifiedPlatform" | "isConfidentialEngineVerified" | "isConfidentialPlatformVerified"
  >,
  now: number,
): HostedTrustFacts {
  const engineId = chat.confidentialEngineId;
  const rec = chat.confidentialVerifiedTrust && chat.confidentialVerifiedTrust.engineId === engineId ? chat.confidentialVerifiedTrust : null;
  const platform = chat.confidentialVerifiedPlatform;
  return {
    engineId,
    engineVerified: !!engineId && chat.isConfidentialEngineVerified(engineId),
    engineExpired: !!rec && !isVerifiedTrustStillValid(rec, now),
    platformVerified: chat.isConfidentialPlatformVerified(),
    platformStale: !!platform && now - platform.verifiedAt > PLATFORM_TRUST_MAX_AGE_MS,
  };
}

/** The panel itself, given the provider's value (the tests give their own). */
export function HostedPanelBody({ chat }: { chat: ChatContextValue }) {
  const { t, locale } = useLocale();
  const auth = useAuth();
  const [running, setRunning] = useState(false);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const configLoaded = chat.remoteAppConfig !== null;
  const { refreshConfidentialEngines } = chat;
  // The engine list is asked for on showing, and again once the server configuration has loaded.
  useEffect(() => {
    if (configLoaded) void refreshConfidentialEngines();
  }, [configLoaded, refreshConfidentialEngines]);

  const facts = hostedTrustFacts(chat, trustPorts().now());
  const verify = async () => {
    const id = facts.engineId ?? undefined;
    chat.clearConfidentialVerificationResults(id);
    setRunning(true);
    try {
      await chat.confidentialTrust(id);
    } finally {
      if (live.current) setRunning(false);
    }
  };
  // Stale gateway trust or an expired engine epoch: checked again once per change of those facts.
  const recheck = facts.engineId && (facts.platformStale || facts.engineExpired) ? `${facts.engineId}|${facts.platformStale}|${facts.engineExpired}` : null;
  // The provider hands out a new function whenever the trust state changes; the check is run
  // once per change of the facts above, not once per render.
  const runTrust = useRef(chat.confidentialTrust);
  runTrust.current = chat.confidentialTrust;
  useEffect(() => {
    if (!recheck) return;
    const id = recheck.split("|")[0]!;
    setRunning(true);
    void runTrust.current(id).finally(() => {
      if (live.current) setRunning(false);
    });
  }, [recheck]);

  const busy = running || chat.confidentialTrustVerifying;
  const engines = chat.confidentialEngines;
  const helpers = {
    guardModel: chat.remoteAppConfig?.guardModel ?? null,
    taskModel: chat.remoteAppConfig?.taskModel ?? null,
  };
  const platform = chat.confidentialVerifiedPlatform;
  const rec = chat.confidentialVerifiedTrust && chat.confidentialVerifiedTrust.engineId === facts.engineId ? chat.confidentialVerifiedTrust : null;

  return (
    <section className="settings-block inference-panel" aria-labelledby="confidential-title" data-testid="inference-hosted-panel">
      <h3 id="confidential-title">
        {t("confidential.title")} {chat.isConfidentialModeForcedOn && <Chip tone="accent">{t("confidential.alwaysOn")}</Chip>}
      </h3>
      <p className="settings-hint">{t(chat.isConfidentialModeForcedOn ? "confidential.descriptionAlwaysOn" : "confidential.descriptionSettings")}</p>
      {chat.confidentialModeEnabled && (
        <>
          <label htmlFor="confidential-engine" className="ui-field-label">
            {t("confidential.engineLabel")}
          </label>
          <Select
            id="confidential-engine"
            className="ui-select"
            value={facts.engineId ?? ""}
            options={[
              { value: "", label: t("confidential.selectEngine") },
              ...engines.map((e) => ({
                value: e.engine_id,
                label: `${e.engine_id} (${engineChatModels(engines, e.engine_id, helpers).join(", ")})${e.healthy === false ? t("confidential.unhealthySuffix") : ""}`,
              })),
            ]}
            onChoose={(v) => {
              chat.clearConfidentialTrustError();
              chat.setConfidentialEngineId(v.trim() || null);
            }}
          />
          <div className="settings-actions" style={{ marginBlock: 8 }}>
            <Button variant="primary" disabled={busy} aria-busy={busy || undefined} onClick={() => void verify()}>
              {busy && <Spinner size={14} />}
              {busy ? t("confidential.verifying") : t("confidential.verifyTrust")}
            </Button>
          </div>
          {chat.confidentialTrustError ? (
            // The shared error notice: its own colours, legible in both themes.
            <Notice tone="error" testId="confidential-trust-error">
              <p>{chat.confidentialTrustError}</p>
            </Notice>
          ) : (
            chat.confidentialTrustPending && (
              <p role="status" className="inference-box inference-box-amber">
                {t("confidential.trustPendingEpochRotation")}
              </p>
            )
          )}

          {facts.platformVerified && platform && (
            <div className="inference-box inference-box-blue" data-testid="platform-trust">
              <strong>{t("confidential.platformTrustVerified")}</strong>
              <TrustRows rows={platformSettingsRows(platform, t)}>
                <dt>{t("confidential.platformManifest")}</dt>
                <dd>
                  <TrustLinkAnchor href={platform.manifestUrl} className="inference-mono" />
                  <div className="settings-hint">{t("confidential.platformClosedSourceNote")}</div>
                </dd>
              </TrustRows>
            </div>
          )}
          {facts.platformStale && <p className="inference-box inference-box-amber">{t("confidential.platformTrustStale")}</p>}

          {facts.engineVerified && rec && (
            <div className="inference-box inference-box-green" data-testid="engine-trust">
              <strong>{t("confidential.trustVerified")}</strong>
              <TrustRows rows={engineSettingsRows(rec, t, locale)}>
                <PublicReleaseRows entries={rec.githubComponentTrust} />
              </TrustRows>
              <PublicReleaseNotes entries={rec.githubComponentTrust} />
              {rec.signatureEvidence ? <SignatureEvidenceList trust={rec} /> : <p className="settings-hint">{t("confidential.trustReverifyForSignatures")}</p>}
              <p className="settings-hint">{t("confidential.trustVerifiedAt", { time: formatTrustDate(rec.verifiedAt, locale) })}</p>
            </div>
          )}
          {facts.engineExpired && <p className="inference-box inference-box-amber">{t("confidential.trustEpochExpired")}</p>}

          {facts.engineId && !facts.engineVerified && !facts.engineExpired && <p className="settings-hint">{t("confidential.trustRequiredHint")}</p>}
          {!facts.platformVerified && !facts.platformStale && (
            <p className="settings-hint">{t(engines.length === 0 ? "confidential.platformVerifyWithoutEngine" : "confidential.platformTrustRequiredHint")}</p>
          )}
          {engines.length === 0 && (
            <p className="inference-box inference-box-amber" data-testid="engines-empty">
              {auth.enabled && !auth.signedIn
                ? t("confidential.setup.signInBody")
                : chat.confidentialEnginesError
                  ? t("confidential.enginesLoadFailed", { detail: chat.confidentialEnginesError })
                  : t("confidential.enginesEmptyProd")}
            </p>
          )}
        </>
      )}
    </section>
  );
}

type Translate = (key: string, values?: Record<string, string | number>) => string;

function platformSettingsRows(p: NonNullable<ChatContextValue["confidentialVerifiedPlatform"]>, t: Translate): TrustRow[] {
  const rows: TrustRow[] = [
    { label: t("confidential.platformGatewayId"), value: p.gatewayId || "—", mono: true },
    { label: t("confidential.platformBuild"), value: p.buildVersion || "—" },
    { label: t("confidential.trustPolicy"), value: p.policyId || "—", mono: true },
    { label: t("confidential.trustCpu"), value: p.cpuKind || "—" },
    { label: t("confidential.trustGpu"), value: t("confidential.platformGpuNa") },
  ];
  if (p.goldenVersion) rows.push({ label: t("confidential.platformGoldenVersion"), value: p.goldenVersion, mono: true });
  if (p.launchDigest) rows.push({ label: t("confidential.platformLaunchDigest"), value: p.launchDigest, mono: true });
  if (p.appVerityRoot) rows.push({ label: t("confidential.platformAppVerity"), value: p.appVerityRoot, mono: true });
  rows.push({ label: t("confidential.platformGatewayHash"), value: p.gatewayBinarySha256 || "—", mono: true });
  return rows;
}

function engineSettingsRows(rec: NonNullable<ChatContextValue["confidentialVerifiedTrust"]>, t: Translate, locale: string): TrustRow[] {
  return [
    { label: t("confidential.trustEpoch"), value: rec.epochId || "—", mono: true },
    { label: t("confidential.trustValid"), value: `${formatTrustDate(rec.notBefore, locale)} — ${formatTrustDate(rec.notAfter, locale)}` },
    { label: t("confidential.trustPolicy"), value: rec.policyId || "—", mono: true },
    { label: t("confidential.trustCpu"), value: rec.attestation?.cpuKind || "—" },
    { label: t("confidential.trustGpu"), value: rec.attestation?.gpuKind || "—" },
    ...engineDetailRows(rec, t),
  ];
}
