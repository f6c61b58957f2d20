// The privacy and terms pages: the account page frame with the date of the text, its
// paragraphs and section headings, and a link back to the main page.
import { Link } from "react-router-dom";
import { useLocale } from "../../i18n/LocaleProvider";
import { AuthPageFrame } from "../signin/AuthPageFrame";

type Block = { heading: string } | { paragraph: string };

function LegalPage({ titleKey, date, blocks, testId }: { titleKey: string; date: string; blocks: Block[]; testId: string }) {
  const { t } = useLocale();
  return (
    <AuthPageFrame testId={testId} title={t(titleKey)} subtitle={t("legal.lastUpdated", { date })}>
      <article className="legal-article">{blocks.map((b, i) => ("heading" in b ? <h2 key={i}>{t(b.heading)}</h2> : <p key={i}>{t(b.paragraph)}</p>))}</article>
      <p>
        <Link to="/">{t("legal.backToVelmora")}</Link>
      </p>
    </AuthPageFrame>
  );
}

const PRIVACY: Block[] = [
  { paragraph: "legal.privacy.intro1" },
  { paragraph: "legal.privacy.intro2" },
  { heading: "legal.privacy.signInTitle" },
  { paragraph: "legal.privacy.signInBody" },
  { heading: "legal.privacy.logsTitle" },
  { paragraph: "legal.privacy.logsBody" },
  { heading: "legal.privacy.moderationTitle" },
  { paragraph: "legal.privacy.moderationBody" },
  { paragraph: "legal.privacy.closing" },
];

const TERMS: Block[] = [{ paragraph: "legal.terms.p1" }, { paragraph: "legal.terms.p2" }, { paragraph: "legal.terms.p3" }];

export const PrivacyPage = () => <LegalPage testId="privacy-page" titleKey="auth.landing.privacy" date="2026-06-11" blocks={PRIVACY} />;
export const TermsPage = () => <LegalPage testId="terms-page" titleKey="auth.landing.terms" date="2026-05-29" blocks={TERMS} />;
