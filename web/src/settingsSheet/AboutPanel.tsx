// The About tab of the settings sheet: the versions of this build, the manual, and the
// software-update controls.
import { formatClientVersionLabel, getBundledClientVersion } from "../account/identity/clientVersion";
import { useLocale } from "../i18n/LocaleProvider";
import { Button } from "../ui";
import { AboutUpdatesPanel } from "../update/AboutUpdatesPanel";
import { USER_MANUAL_VERSION } from "../help/HelpSheet";
import { OpenComponents } from "./OpenComponents";

export function AboutPanel({ onOpenHelp, onClose }: { onOpenHelp?: () => void; onClose: () => void }) {
  const { t } = useLocale();
  const v = getBundledClientVersion();
  const rows: [string, string][] = [[t("settings.appVersion"), formatClientVersionLabel(v)]];
  if (v.clientRevision > 0) rows.push([t("settings.appPlatformVersion"), v.platformVersion]);
  rows.push([t("settings.appBuild"), v.versionCode > 0 ? String(v.versionCode) : v.build]);
  rows.push([t("settings.userManualVersion"), USER_MANUAL_VERSION]);
  return (
    <>
      <section className="settings-block">
        <h3>{t("settings.about")}</h3>
        <dl className="settings-facts">
          {rows.map(([k, val]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd>{val}</dd>
            </div>
          ))}
        </dl>
        {onOpenHelp && (
          <Button
            onClick={() => {
              onClose();
              onOpenHelp();
            }}
          >
            {t("settings.openHelp")}
          </Button>
        )}
      </section>
      <OpenComponents />
      <AboutUpdatesPanel />
    </>
  );
}
