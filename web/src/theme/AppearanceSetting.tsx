import { useLocale } from "../i18n/LocaleProvider";
import { useTheme } from "./ThemeProvider";
import type { ThemePreference } from "./themeRules";

/** The appearance choice of the settings sheet's General section. */
export function AppearanceSetting() {
  const { t } = useLocale();
  const { preference, setPreference } = useTheme();
  return (
    <section className="settings-block">
      <h3 id="settings-appearance">{t("settings.appearance")}</h3>
      <p className="settings-hint">{t("settings.appearanceHint")}</p>
      <select
        aria-labelledby="settings-appearance"
        value={preference}
        onChange={(e) => setPreference(e.target.value as ThemePreference)}
      >
        <option value="auto">{t("settings.appearanceAuto")}</option>
        <option value="light">{t("settings.appearanceLight")}</option>
        <option value="dark">{t("settings.appearanceDark")}</option>
      </select>
    </section>
  );
}
