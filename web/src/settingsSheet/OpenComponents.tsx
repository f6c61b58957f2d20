// The About tab's account of the open components confidential chat relies on: the VRIM
// encryption and the attested TLS layer, as the verified engine reports them, with links to
// their public source and release so a user can compare the version and hash.
import { openExternalUrl } from "../bridge/externalLinks";
import { useLocale } from "../i18n/LocaleProvider";
import { trustPorts } from "../trust/ports";
import { Button } from "../ui";
import { useOptionalChat } from "../chat/provider/ChatProvider";

/** A commit as the About tab shows it: its first 12 characters and "…". */
export const shortCommit = (sha: string): string => (sha.length > 12 ? `${sha.slice(0, 12)}…` : sha);

interface Component {
  title: string;
  hint: string;
  repo: string;
  version?: string;
  rows: [string, string | undefined][];
  viewGithub: string;
  viewRelease: string;
}

function ComponentBlock({ c }: { c: Component }) {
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
