// The first-run introduction over the main page: welcome, create an account or sign in, then
// connect to the inference engines; or go on with a local engine.
import { useEffect, useRef, useState } from "react";
import { useChat } from "../../chat/provider/ChatProvider";
import { useLocale } from "../../i18n/LocaleProvider";
import { isDesktopRuntime } from "../../bridge/runtime";
import { Button, Dialog, Spinner } from "../../ui";
import { useAuth } from "../../account/session/AuthProvider";
import { markUserIntroCompleted } from "../../account/session/flags";
import { LoginForm } from "../../account/signin/LoginForm";
import { RegisterForm } from "../../account/register/RegisterForm";
import { MessageBody } from "../../chat/transcript";
import { LocalMissingNotice } from "../../chat/composer/LocalMissingNotice";
import { HELP_DOCS, manualLocale } from "../../help/helpDocs";

export const USER_INTRO_COMPLETED_EVENT = "velmora:user-intro-completed";

type Step = "intro" | "signup" | "login" | "bootstrap";

const PRIVACY_FALLBACK = {
  "zh-CN": "我是 Velmora。机密对话默认开启；对话保存在你选择的文件夹；托管推理使用加密信封（VRIM）。登录后可在设置中验证引擎信任。输入 `/help` 获取更多帮助。",
  en: "I'm Velmora. Confidential chat is on by default. Chats live in a folder you choose; hosted inference uses encrypted envelopes (VRIM). After sign-in, verify engine trust in Settings. Type `/help` for more.",
};

function IntroThread() {
  const { t, locale } = useLocale();
  const lang = manualLocale(locale);
  const sections = HELP_DOCS[lang].filter((s) => s.fileId === "privacy-intro").map((s) => s.body.trim());
  const privacy = sections.length > 0 ? sections.join("\n\n") : PRIVACY_FALLBACK[lang];
  const bubbles: Array<[string, "user" | "assistant", string]> = [
    [t("chat.assistantName"), "assistant", t("userIntro.threadWelcome")],
    [t("chat.you"), "user", t("userIntro.threadUserQuestion")],
    [t("chat.assistantName"), "assistant", privacy],
  ];
  return (
    <div className="intro-thread">
      {bubbles.map(([who, role, text], i) => (
        <div key={i} className={`message-bubble message-${role}`}>
          <strong>{who}</strong>
          <MessageBody message={{ role, content: text }} />
        </div>
      ))}
    </div>
  );
}

export function UserIntro({ onDone }: { onDone: () => void }) {
  const { t } = useLocale();
  const auth = useAuth();
  const chat = useChat();
  const [step, setStep] = useState<Step>(auth.signedIn ? "bootstrap" : "intro");
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const chatRef = useRef(chat);
  chatRef.current = chat;
  const [localAsked, setLocalAsked] = useState(false);
  // A check found a server after Local was asked for (from the notice, or an address saved in
  // the settings opened from it): the route switches to it and the intro is done.
  useEffect(() => {
    if (!localAsked) return;
    if (!chat.confidentialModeEnabled) complete();
    else if (chat.localInferenceAvailable) chat.setConfidentialModeEnabled(false);
  }, [localAsked, chat.confidentialModeEnabled, chat.localInferenceAvailable]); // eslint-disable-line react-hooks/exhaustive-deps

  const complete = () => {
    markUserIntroCompleted();
    window.dispatchEvent(new Event(USER_INTRO_COMPLETED_EVENT));
    onDone();
  };

  const bootstrap = async () => {
    setBusy(true);
    setError("");
    setStatus(t("userIntro.bootstrapEngines"));
    try {
      const result = await chatRef.current.bootstrapHostedConfidentialSession({ onRetryStatus: setStatus });
      if (result.ok) complete();
      else setError(result.message || t("userIntro.bootstrapFailed"));
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : t("userIntro.bootstrapFailed"));
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    if (step === "bootstrap") void bootstrap();
  }, [step]); // eslint-disable-line react-hooks/exhaustive-deps

  const back = (
    <Button variant="ghost" onClick={() => setStep("intro")}>
      {"← "}
      {t("userIntro.back")}
    </Button>
  );

  return (
    <Dialog open title={<span id="user-intro-title">{t("userIntro.title")}</span>} onClose={() => {}} width={640} testId="user-intro">
      {step === "intro" && (
        <>
          <p>{t("userIntro.subtitle")}</p>
          <IntroThread />
          <Button variant="primary" onClick={() => setStep("signup")}>
            {t("userIntro.createAccount")}
          </Button>
          <Button onClick={() => setStep("login")}>{t("auth.signIn")}</Button>
          {isDesktopRuntime() && (
            <Button
              variant="ghost"
              onClick={() => {
                // Refused while no local server answers: the intro stays and says why (below)
                // until a check finds one.
                const refused = !chat.localInferenceAvailable;
                chat.setConfidentialModeEnabled(false);
                if (refused) setLocalAsked(true);
                else complete();
              }}
            >
              {t("userIntro.localOnly")}
            </Button>
          )}
          {localAsked && <LocalMissingNotice chat={chat} />}
        </>
      )}
      {step === "signup" && (
        <>
          {back}
          <RegisterForm intro onSignedIn={() => setStep("bootstrap")} onSignIn={() => setStep("login")} />
        </>
      )}
      {step === "login" && (
        <>
          {back}
          <LoginForm hint={t("userIntro.loginHint")} onSuccess={() => setStep("bootstrap")} />
          <p>
            {t("userIntro.noAccount")} <Button variant="ghost" onClick={() => setStep("signup")}>{t("userIntro.createAccount")}</Button>
          </p>
        </>
      )}
      {step === "bootstrap" &&
        (busy || !error ? (
          <p role="status">
            <Spinner /> {status}
          </p>
        ) : (
          <>
            <p className="auth-form-error" role="alert">
              {error}
            </p>
            <Button disabled={busy} onClick={() => void bootstrap()}>
              {t("userIntro.retryBootstrap")}
            </Button>
            <Button onClick={() => chat.openConfidentialSettings()}>{t("userIntro.openSettings")}</Button>
            <Button variant="primary" onClick={complete}>
              {t("userIntro.continueAnyway")}
            </Button>
          </>
        ))}
    </Dialog>
  );
}
