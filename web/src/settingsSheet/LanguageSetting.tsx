import { useLocale } from "../i18n/LocaleProvider";
import { translate, type LocalePreference } from "../i18n/translate";
import { Select } from "../ui";

/** The language choice of the settings sheet's Preferences tab. */
export function LanguageSetting() {
  const { t, preference, setPreference } = useLocale();
  return (
    <section className="settings-block">
      <h3 id="settings-language">{t("settings.language")}</h3>
      <Select
        aria-labelledby="settings-language"
        value={preference}
        options={[
          { value: "auto", label: t("settings.languageAuto") },
          { value: "en", label: t("settings.languageEn") },
          // The Chinese option is always shown in Chinese.
          { value: "zh-CN", label: translate("zh-CN", "settings.languageZh") },
        ]}
        onChoose={(v) => setPreference(v as LocalePreference)}
      />
    </section>
  );
}
