// The full-window frame of every account page.
import { useEffect, useRef, type ReactNode } from "react";
import { Link, useLocation, useNavigate } from "react-router-dom";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, Spinner } from "../../ui";

/** A centred "Loading…" while the account provider loads. */
export function AuthLoading() {
  const { t } = useLocale();
  return (
    <div className="auth-loading" aria-busy="true" role="status">
      <Spinner size={24} />
      <span>{t("auth.loading")}</span>
    </div>
  );
}

export function AuthPageFrame({ title, subtitle, children, testId }: { title: ReactNode; subtitle?: ReactNode; children?: ReactNode; testId?: string }) {
  const { t } = useLocale();
  const root = useRef<HTMLDivElement>(null);
  const navigate = useNavigate();
  // Back to where the user came from: the page before this one (the first page of a session has
  // the key "default"), else the chats.
  const opened = useLocation().key === "default";
  const back = () => (opened ? navigate("/") : navigate(-1));
  useEffect(() => {
    const el = root.current;
    if (!el) return;
    const onFocus = (e: FocusEvent) => {
      const target = e.target as HTMLElement | null;
      if (target && /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName)) {
        requestAnimationFrame(() => target.scrollIntoView?.({ block: "center", behavior: "smooth" }));
      }
    };
    el.addEventListener("focusin", onFocus);
    return () => el.removeEventListener("focusin", onFocus);
  }, []);
  return (
    <div className="auth-page" data-testid={testId} ref={root}>
      <header className="auth-page-header">
        <Link to="/" className="auth-brand">
          <img src="/velmora-logo.svg" alt="" width={72} height={72} />
          <span>{t("app.name")}</span>
        </Link>
        <Button variant="ghost" className="auth-page-back" onClick={back} data-testid="auth-page-back">
          {"← "}
          {t("auth.backToChats")}
        </Button>
      </header>
      <main>
        <h1>{title}</h1>
        {subtitle && <p className="auth-page-subtitle">{subtitle}</p>}
        <div className="auth-card">{children}</div>
      </main>
    </div>
  );
}
