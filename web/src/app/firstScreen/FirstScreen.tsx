// The first screen the build writes into the start page (see web/firstScreenPage.ts): the window's
// frame, the sidebar's frame, an empty chat and the composer's text box, in the classes of the
// interface's own screen so that the page's style draws it as the interface will. One copy per
// language; the page's boot script marks the language and the style shows that copy. Nothing here
// runs in the page: it is rendered to markup at build time, and the interface takes it over
// (ui/firstScreen.ts).
import { renderToStaticMarkup } from "react-dom/server";
import { Icon } from "../../ui/Icon";
import { FIRST_SCREEN_ID } from "../../ui/firstScreen";
import { SUPPORTED_LOCALES, loadLocale, translate, type Locale } from "../../i18n/translate";

function FirstScreenCopy({ locale }: { locale: Locale }) {
  const t = (key: string) => translate(locale, key);
  const placeholder = t("composer.placeholder");
  return (
    <div className="first-screen-copy" data-locale={locale} lang={locale}>
      <main className="main-page">
        <div className="main-layout">
          <aside className="sidebar first-screen-sidebar">
            <div className="sidebar-tools">
              <button type="button" className="ui-button ui-button-secondary ui-button-sm" tabIndex={-1}>
                <span className="ui-button-label">{t("nav.scheduledTasks")}</span>
              </button>
            </div>
            <nav className="chat-list" aria-label={t("folder.conversations")}>
              <button type="button" className="ui-button ui-button-primary ui-button-md new-chat" tabIndex={-1}>
                <Icon name="plus" />
                <span className="ui-button-label">{t("nav.newChat")}</span>
              </button>
              <div className="sidebar-heading">
                <span className="sidebar-heading-title">{t("folder.conversations")}</span>
              </div>
            </nav>
          </aside>
          <div className="resize-handle resize-handle-vertical" aria-hidden="true" />
          <section className="chat-column">
            <header className="chat-topbar">
              <button type="button" className="ui-button ui-button-ghost ui-button-md ui-icon-button topbar-button" tabIndex={-1} aria-hidden="true">
                <Icon name="help" />
              </button>
            </header>
            <div className="transcript">
              <div className="transcript-scroll">
                <div className="transcript-list" />
              </div>
            </div>
            <div className="resize-handle resize-handle-horizontal" aria-hidden="true" />
            <div className="composer">
              <div className="composer-row">
                <textarea className="composer-input" rows={3} placeholder={placeholder} aria-label={placeholder} />
                <div className="composer-buttons">
                  <button
                    type="button"
                    className="ui-button ui-button-primary ui-button-md composer-send"
                    disabled
                    aria-label={t("composer.sendAria")}
                    title={t("composer.sendTitle")}
                  >
                    <Icon name="send" />
                    <span className="ui-button-label">{t("composer.sendShort")}</span>
                  </button>
                </div>
              </div>
              <p className="composer-footer">{t("composer.footerHint")}</p>
            </div>
          </section>
        </div>
      </main>
    </div>
  );
}

/** The first screen's markup: one copy per language in the element the interface takes over. */
export async function renderFirstScreen(): Promise<string> {
  for (const locale of SUPPORTED_LOCALES) await loadLocale(locale);
  return renderToStaticMarkup(
    <div id={FIRST_SCREEN_ID}>
      {SUPPORTED_LOCALES.map((locale) => (
        <FirstScreenCopy key={locale} locale={locale} />
      ))}
    </div>,
  );
}
