// What the trust gate verified, shown to the user: the engine and gateway rows, the public
// release checks, the signature evidence with the vendors' public references, and the Security
// Report sheet that holds them. Every address taken from fetched data is shown as a link only
// when it is http(s), and opens through the program's link opener.
import type { MouseEvent, ReactNode } from "react";
import { useLocale } from "../i18n/LocaleProvider";
import { Button, Icon, Sheet } from "../ui";
import type { VerifiedEngineTrust } from "./engineTrust";
import type { VerifiedPlatformTrust } from "./platformTrust";
import { openTrustLink, trustLink } from "./signedDocs";
import "./trustViews.css";

type Translate = (key: string, values?: Record<string, string | number>) => string;

/** A number (milliseconds) or a date text in the user's locale; a text that is no date stays as it is. */
export function formatTrustDate(value: number | string | null | undefined, locale: string): string {
  if (value === null || value === undefined || value === "") return "—";
  const ms = typeof value === "number" ? value : Date.parse(value);
  if (!Number.isFinite(ms)) return String(value);
  return new Date(ms).toLocaleString(locale === "zh-CN" ? "zh-CN" : "en-US");
}

/** An outside address: a link through the link opener when it is http(s), else plain text. */
export function TrustLinkAnchor({ href, children, className }: { href: unknown; children?: ReactNode; className?: string }) {
  const url = trustLink(href);
  if (!url) return <span className={className}>{children ?? (typeof href === "string" ? href : "")}</span>;
  const open = (e: MouseEvent<HTMLAnchorElement>) => {
    e.preventDefault();
    void openTrustLink(url).catch(() => {
      /* nothing more to try */
    });
  };
  return (
    <a href={url} target="_blank" rel="noopener noreferrer" className={className} onClick={open}>
      {children ?? url}
    </a>
  );
}

export interface TrustReferenceLink {
  id: string;
  vendor: "intel" | "amd" | "nvidia";
  labelKey: string;
  href: string;
}

/** The vendors' public references for auditing attestation collateral, in the order shown. */
export const TRUST_REFERENCE_LINKS: readonly TrustReferenceLink[] = [
  { id: "intel-pcs", vendor: "intel", labelKey: "confidential.trustRef.intelPcs", href: "https://api.trustedservices.intel.com/sgx/certification/v4/" },
  {
    id: "intel-pccs",
    vendor: "intel",
    labelKey: "confidential.trustRef.intelPccs",
    href: "https://download.01.org/intel-sgx/sgx-dcap/1.21/linux/docs/SGX_DCAP_Caching_Service_Design_Guide.pdf",
  },
  {
    id: "intel-tdx",
    vendor: "intel",
    labelKey: "confidential.trustRef.intelTdx",
    href: "https://www.intel.com/content/www/us/en/developer/tools/trust-domain-extensions/overview.html",
  },
  { id: "amd-sev-snp", vendor: "amd", labelKey: "confidential.trustRef.amdSevSnp", href: "https://www.amd.com/en/developer/sev.html" },
  { id: "amd-kds", vendor: "amd", labelKey: "confidential.trustRef.amdKds", href: "https://kdsintf.amd.com/" },
  {
    id: "amd-abi",
    vendor: "amd",
    labelKey: "confidential.trustRef.amdAbi",
    href: "https://www.amd.com/content/dam/amd/en/documents/epyc-technical-docs/specifications/56860.pdf",
  },
  {
    id: "nvidia-rim",
    vendor: "nvidia",
    labelKey: "confidential.trustRef.nvidiaRim",
    href: "https://docs.nvidia.com/attestation/technical-docs-rim/latest/index.html",
  },
  { id: "nvidia-api", vendor: "nvidia", labelKey: "confidential.trustRef.nvidiaApi", href: "https://docs.api.nvidia.com/attestation/reference" },
  { id: "nvidia-rim-service", vendor: "nvidia", labelKey: "confidential.trustRef.nvidiaRimService", href: "https://rim.attestation.nvidia.com/v1/rim/ids" },
];

export interface TrustRow {
  label: string;
  value: string;
  mono?: boolean;
  /** Shown indented under the row before it. */
  sub?: boolean;
}

const short = (sha: string) => (sha.length > 12 ? `${sha.slice(0, 12)}…` : sha);

/**
 * The engine rows after the first ones: golden version, launch digest and app volume when
 * present, engine version and binary, then the vLLM, VRIM and attested-mTLS facts that exist.
 */
export function engineDetailRows(rec: VerifiedEngineTrust, t: Translate): TrustRow[] {
  const a = rec.attestation ?? {};
  const rows: TrustRow[] = [];
  const opt = (label: string, value: string | undefined, mono = false, sub = false) => {
    if (value) rows.push({ label, value, mono, sub });
  };
  opt(t("trustStatus.reportGoldenVersion"), a.goldenVersion, true);
  opt(t("trustStatus.reportLaunchDigest"), a.launchDigest, true);
  opt(t("trustStatus.reportAppVerity"), a.appVerityRoot, true);
  rows.push({ label: t("trustStatus.reportEngineVersion"), value: a.engineVersion || "—" });
  rows.push({ label: t("trustStatus.reportEngineHash"), value: a.engineBinarySha256 || "—", mono: true });
  opt(t("trustStatus.reportVllmVersion"), a.vllmVersion);
  if (a.vrimVersion) {
    opt(t("trustStatus.reportVrimVersion"), a.vrimVersion);
    opt(t("trustStatus.reportVrimGit"), a.vrimGitSha ? short(a.vrimGitSha) : undefined, true, true);
    opt(t("trustStatus.reportVrimHash"), a.vrimLibvrimFfiSha256, true, true);
  }
  if (a.attestedMtlsVersion) {
    opt(t("trustStatus.reportAttestedMtlsVersion"), a.attestedMtlsVersion);
    opt(t("trustStatus.reportAttestedMtlsGit"), a.attestedMtlsGitSha ? short(a.attestedMtlsGitSha) : undefined, true, true);
    opt(t("trustStatus.reportAttestedMtlsHash"), a.attestedMtlsLibSha256, true, true);
  }
  return rows;
}

/** The Security Report's engine section. */
export function engineReportRows(rec: VerifiedEngineTrust, t: Translate, locale: string): TrustRow[] {
  const a = rec.attestation ?? {};
  const rows: TrustRow[] = [{ label: t("trustStatus.reportEngine"), value: rec.engineId, mono: true }];
  rows.push({ label: t("trustStatus.reportCpu"), value: a.cpuKind || "—" });
  rows.push({ label: t("trustStatus.reportGpu"), value: a.gpuKind || "—" });
  rows.push({ label: t("trustStatus.reportPolicy"), value: rec.policyId || "—", mono: true });
  rows.push({ label: t("trustStatus.reportEpoch"), value: rec.epochId || "—", mono: true });
  rows.push({ label: t("trustStatus.reportValidUntil"), value: formatTrustDate(rec.notAfter, locale) });
  rows.push({ label: t("trustStatus.reportVerifiedAt"), value: formatTrustDate(rec.verifiedAt, locale) });
  return [...rows, ...engineDetailRows(rec, t)];
}

/** The Security Report's gateway section. */
export function platformReportRows(p: VerifiedPlatformTrust, t: Translate): TrustRow[] {
  const rows: TrustRow[] = [
    { label: t("trustStatus.reportGateway"), value: p.gatewayId || "—", mono: true },
    { label: t("trustStatus.reportCpu"), value: p.cpuKind || "—" },
    { label: t("trustStatus.reportPolicy"), value: p.policyId || "—", mono: true },
    { label: t("trustStatus.reportGatewayVersion"), value: p.buildVersion || "—" },
  ];
  if (p.goldenVersion) rows.push({ label: t("trustStatus.reportGoldenVersion"), value: p.goldenVersion, mono: true });
  if (p.launchDigest) rows.push({ label: t("trustStatus.reportLaunchDigest"), value: p.launchDigest, mono: true });
  if (p.appVerityRoot) rows.push({ label: t("trustStatus.reportAppVerity"), value: p.appVerityRoot, mono: true });
  rows.push({ label: t("trustStatus.reportGatewayHash"), value: p.gatewayBinarySha256 || "—", mono: true });
  return rows;
}

export function TrustRows({ rows, children, testId }: { rows: readonly TrustRow[]; children?: ReactNode; testId?: string }) {
  return (
    <dl className="inference-rows" data-testid={testId}>
      {rows.map((r, i) => (
        <div key={`${r.label}-${i}`} style={{ display: "contents" }}>
          <dt className={r.sub ? "inference-sub" : undefined}>{r.label}</dt>
          <dd className={r.mono ? "inference-mono" : undefined}>{r.value}</dd>
        </div>
      ))}
      {children}
    </dl>
  );
}

type ComponentTrust = NonNullable<VerifiedEngineTrust["githubComponentTrust"]>[number];

const COMPONENT_KEYS: Record<string, string> = {
  engine: "confidential.githubTrustEngine",
  vrim: "confidential.githubTrustVrim",
  attested_mtls: "confidential.githubTrustAttestedMtls",
};

function verdict(source: string): { key: string; cls: string } {
  if (source === "github") return { key: "confidential.githubTrustVerified", cls: "inference-ok" };
  if (source === "transparency") return { key: "confidential.githubTrustTransparency", cls: "inference-muted" };
  return { key: "confidential.githubTrustFallback", cls: "inference-amber" };
}

/** The public release checks as rows of a definition list (the settings section puts them inside its own). */
export function PublicReleaseRows({ entries }: { entries: readonly ComponentTrust[] | undefined }) {
  const { t } = useLocale();
  if (!entries || entries.length === 0) return null;
  return (
    <>
      {entries.map((e, i) => {
        const v = verdict(e.source);
        return (
          <div key={`${e.component}-${i}`} style={{ display: "contents" }} data-testid="release-check">
            <dt>{t("confidential.githubTrustLabel", { component: t(COMPONENT_KEYS[e.component] ?? "confidential.githubTrustVllm") })}</dt>
            <dd>
              <span className={v.cls}>{t(v.key)}</span>
              {trustLink(e.releaseUrl) && (
                <>
                  {" · "}
                  <TrustLinkAnchor href={e.releaseUrl}>{t("confidential.githubTrustViewRelease")}</TrustLinkAnchor>
                </>
              )}
            </dd>
          </div>
        );
      })}
    </>
  );
}

/** The notes under the public release checks: fallback matches and transparency matches. */
export function PublicReleaseNotes({ entries }: { entries: readonly ComponentTrust[] | undefined }) {
  const { t } = useLocale();
  if (!entries || entries.length === 0) return null;
  const fallback = entries.some((e) => e.source !== "github" && e.source !== "transparency");
  const transparency = entries.some((e) => e.source === "transparency");
  return (
    <>
      {fallback && <p className="inference-box inference-box-amber">{t("confidential.githubTrustFallbackTip")}</p>}
      {transparency && <p className="settings-hint">{t("confidential.githubTrustTransparencyTip")}</p>}
    </>
  );
}

export function PublicReleaseChecks({ entries }: { entries: readonly ComponentTrust[] | undefined }) {
  const { t } = useLocale();
  if (!entries || entries.length === 0) return null;
  return (
    <section>
      <h4>{t("confidential.githubTrustSectionTitle")}</h4>
      <dl className="inference-rows">
        <PublicReleaseRows entries={entries} />
      </dl>
      <PublicReleaseNotes entries={entries} />
    </section>
  );
}

const SIGNER_KEYS: Record<string, string> = {
  amd: "confidential.trustSig.amd",
  intel: "confidential.trustSig.intel",
  nvidia: "confidential.trustSig.nvidia",
  engine: "confidential.trustSig.engine",
};

function signatureStatus(status: string): { key: string | null; cls: string } {
  if (status === "verified") return { key: "confidential.trustSigStatus.verified", cls: "inference-ok" };
  if (status === "failed") return { key: "confidential.trustSigStatus.failed", cls: "inference-bad" };
  if (status === "pending_production") return { key: "confidential.trustSigStatus.pendingProduction", cls: "inference-amber" };
  return { key: null, cls: "inference-muted" };
}

/** The CPU vendor whose references fit the record: AMD for SEV-SNP, else Intel. */
export function referenceLinksFor(cpuKind: string | undefined): TrustReferenceLink[] {
  const cpu = cpuKind === "sev-snp" ? "amd" : "intel";
  return TRUST_REFERENCE_LINKS.filter((l) => l.vendor === cpu || l.vendor === "nvidia");
}

export function SignatureEvidenceList({ trust, className }: { trust: VerifiedEngineTrust; className?: string }) {
  const { t } = useLocale();
  const ev = trust.signatureEvidence;
  if (!ev) return null;
  const cpuKind = ev.cpuKind ?? trust.attestation?.cpuKind;
  const cpuTitle = cpuKind === "sev-snp" ? "confidential.trustRefAmdTitle" : "confidential.trustRefIntelTitle";
  const links = referenceLinksFor(cpuKind);
  const group = (vendor: string) => links.filter((l) => (vendor === "nvidia" ? l.vendor === "nvidia" : l.vendor !== "nvidia"));
  return (
    <section className={className} data-testid="signature-evidence">
      <h4>{t("confidential.trustSignaturesTitle")}</h4>
      {(ev.signatures ?? []).map((row, i) => {
        const st = signatureStatus(row.status);
        return (
          <div key={`${row.signer}-${i}`} className="inference-card">
            <strong>{SIGNER_KEYS[row.signer] ? t(SIGNER_KEYS[row.signer]!) : row.signer}</strong>
            <div className={st.cls}>{st.key ? t(st.key) : row.status}</div>
            {row.algorithm && <div className="inference-muted">{row.algorithm}</div>}
            {row.detail && <div className="inference-muted">{row.detail}</div>}
          </div>
        );
      })}
      {(
        [
          [cpuTitle, group("cpu")],
          ["confidential.trustRefNvidiaTitle", group("nvidia")],
        ] as const
      ).map(([title, items]) => (
        <div key={title}>
          <h5>{t(title)}</h5>
          <ul>
            {items.map((l) => (
              <li key={l.id}>
                <TrustLinkAnchor href={l.href}>
                  {t(l.labelKey)} <Icon name="arrowRight" size={12} />
                </TrustLinkAnchor>
              </li>
            ))}
          </ul>
        </div>
      ))}
      <p className="settings-hint">{t("confidential.trustRefFootnote", { count: TRUST_REFERENCE_LINKS.length })}</p>
    </section>
  );
}

export interface TrustReportSheetProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  engineTrust: VerifiedEngineTrust | null;
  platformTrust: VerifiedPlatformTrust | null;
  onOpenSettings?: () => void;
}

/** The Security Report: what was verified for the confidential connection. */
export function TrustReportSheet({ open, onOpenChange, engineTrust, platformTrust, onOpenSettings }: TrustReportSheetProps) {
  const { t, locale } = useLocale();
  return (
    <Sheet
      open={open}
      title={
        <>
          <Icon name="shield" size={16} /> {t("trustStatus.reportTitle")}
        </>
      }
      description={t("trustStatus.reportDescription")}
      closeLabel={t("common.close")}
      onClose={() => onOpenChange(false)}
      width={480}
      testId="trust-report-sheet"
    >
      <div className="inference-panel">
        {engineTrust && (
          <section>
            <h3>{t("trustStatus.reportEngineSection")}</h3>
            <TrustRows rows={engineReportRows(engineTrust, t, locale)} testId="report-engine-rows" />
          </section>
        )}
        {platformTrust && (
          <section>
            <h3>{t("trustStatus.reportGatewaySection")}</h3>
            <TrustRows rows={platformReportRows(platformTrust, t)} testId="report-gateway-rows" />
          </section>
        )}
        {engineTrust && <PublicReleaseChecks entries={engineTrust.githubComponentTrust} />}
        {engineTrust?.signatureEvidence && <SignatureEvidenceList trust={engineTrust} />}
        {onOpenSettings && (
          <Button
            className="settings-wide"
            onClick={() => {
              onOpenChange(false);
              onOpenSettings();
            }}
          >
            {t("trustStatus.openFullSettings")}
          </Button>
        )}
      </div>
    </Sheet>
  );
}
