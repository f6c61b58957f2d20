import { useLocale } from "./LocaleProvider";
import { translate, type LocalePreference } from "./translate";

/** The language choice of the settings sheet's Preferences tab. */
export function LanguageSetting() {
  const { t, preference, setPreference } = useLocale();
  return (
    <section className="settings-block">
      <h3 id="settings-language">{t("settings.language")}</h3>
      <select
        aria-labelledby="settings-language"
        value={preference}
        onChange={(e) => setPreference(e.target.value as LocalePreference)}
      >
        <option value="auto">{t("settings.languageAuto")}</option>
        <option value="en">{t("settings.languageEn")}</option>
        {/* The Chinese option is always shown in Chinese. */}
        <option value="zh-CN">{translate("zh-CN", "settings.languageZh")}</option>
      </select>
    </section>
  );
}
