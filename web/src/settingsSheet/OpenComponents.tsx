// The About tab's account of the open components confidential chat relies on: the VRIM
// encryption and the attested TLS layer, as the verified engine reports them, with links to
// their public source, release and published packages so a user can compare the version and hash.
import { openExternalUrl } from "../bridge/externalLinks";
import { useLocale } from "../i18n/LocaleProvider";
import { trustPorts } from "../trust/ports";
import { Button } from "../ui";
import { useOptionalChat } from "../chat/provider/ChatProvider";

/** A commit as the About tab shows it: its first 12 characters and "…". */
export const shortCommit = (sha: string): string => (sha.length > 12 ? `${sha.slice(0, 12)}…` : sha);

/** Where the components' packages are published; they carry the component's version. */
export const PACKAGE_REGISTRY = "https://crates.io/crates";
export const COMPONENT_PACKAGES = {
  vrim: ["vrim-envelope", "vrim-e2e", "vrim-transport", "vrim-crypto"],
  attestedMtls: ["attested-mtls"],
} as const;

/** A package's registry page: of the given version when one is known. */
export const packagePage = (name: string, version?: string): string =>
  `${PACKAGE_REGISTRY}/${encodeURIComponent(name)}${version ? `/${encodeURIComponent(version)}` : ""}`;

interface Component {
  title: string;
  hint: string;
  repo: string;
  version?: string;
  packages: readonly string[];
  rows: [string, string | undefined][];
  viewGithub: string;
  viewRelease: string;
}

function ComponentBlock({ c }: { c: Component }) {
  const { t } = useLocale();
  const release = c.version ? `${c.repo}/releases/tag/v${c.version}` : null;
  const rows = c.rows.filter((r): r is [string, string] => !!r[1]);
  return (
    <section className="settings-block" data-testid="open-component">
      <h3>{c.title}</h3>
      <p className="settings-hint">{c.hint}</p>
      {rows.length > 0 && (
        <dl className="settings-facts">
          {rows.map(([k, v]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd>
                <code className="break-anywhere">{v}</code>
              </dd>
            </div>
          ))}
        </dl>
      )}
      <p className="settings-hint">{t("settings.openComponentPackages")}</p>
      <ul className="settings-package-list">
        {c.packages.map((name) => (
          <li key={name}>
            <code>{c.version ? `${name} ${c.version}` : name}</code>{" "}
            <Button size="sm" variant="ghost" onClick={() => void openExternalUrl(packagePage(name, c.version))}>
              {c.version ? t("settings.openComponentPackageLink", { name, version: c.version }) : t("settings.openComponentPackageLinkAny", { name })}
            </Button>
          </li>
        ))}
      </ul>
      <div className="settings-actions">
        <Button size="sm" onClick={() => void openExternalUrl(c.repo)}>
          {c.viewGithub}
        </Button>
        {release && (
          <Button size="sm" onClick={() => void openExternalUrl(release)}>
            {c.viewRelease}
          </Button>
        )}
      </div>
    </section>
  );
}

type Attestation = NonNullable<NonNullable<ReturnType<typeof useOptionalChat>>["confidentialVerifiedTrust"]>["attestation"];

export function OpenComponents() {
  const chat = useOptionalChat();
  return <OpenComponentsView attestation={chat?.confidentialVerifiedTrust?.attestation ?? {}} />;
}

/** The two blocks for what the verified engine reports (nothing verified: links only). */
export function OpenComponentsView({ attestation: a }: { attestation: Attestation }) {
  const { t } = useLocale();
  const d = trustPorts().deployment;
  const base = `${d.githubWebBase.replace(/\/+$/, "")}/${d.githubOwner}`;
  const components: Component[] = [
    {
      title: t("settings.vrimOpenSource"),
      hint: t("settings.vrimOpenSourceHint"),
      repo: `${base}/vrim`,
      version: a.vrimVersion,
      packages: COMPONENT_PACKAGES.vrim,
      rows: [
        [t("settings.vrimVersion"), a.vrimVersion],
        [t("settings.vrimGit"), a.vrimGitSha ? shortCommit(a.vrimGitSha) : undefined],
        [t("settings.vrimFfiHash"), a.vrimLibvrimFfiSha256],
      ],
      viewGithub: t("settings.vrimViewGithub"),
      viewRelease: t("settings.vrimViewRelease"),
    },
    {
      title: t("settings.attestedMtlsOpenSource"),
      hint: t("settings.attestedMtlsOpenSourceHint"),
      repo: `${base}/attested-mtls`,
      version: a.attestedMtlsVersion,
      packages: COMPONENT_PACKAGES.attestedMtls,
      rows: [
        [t("settings.attestedMtlsVersion"), a.attestedMtlsVersion],
        [t("settings.attestedMtlsGit"), a.attestedMtlsGitSha ? shortCommit(a.attestedMtlsGitSha) : undefined],
        [t("settings.attestedMtlsLibHash"), a.attestedMtlsLibSha256],
      ],
      viewGithub: t("settings.attestedMtlsViewGithub"),
      viewRelease: t("settings.attestedMtlsViewRelease"),
    },
  ];
  return (
    <>
      {components.map((c) => (
        <ComponentBlock key={c.repo} c={c} />
      ))}
    </>
  );
}
