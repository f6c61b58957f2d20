import { useLocale } from "../i18n/LocaleProvider";
import { Select } from "../ui";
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
      <Select
        aria-labelledby="settings-appearance"
        value={preference}
        options={[
          { value: "auto", label: t("settings.appearanceAuto") },
          { value: "light", label: t("settings.appearanceLight") },
          { value: "dark", label: t("settings.appearanceDark") },
        ]}
        onChoose={(v) => setPreference(v as ThemePreference)}
      />
    </section>
  );
}
