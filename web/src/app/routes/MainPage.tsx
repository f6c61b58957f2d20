import { useEffect, useMemo, useRef, useState } from "react";
import { useLocation } from "react-router-dom";
import type { ChatContextValue } from "../../chat/provider/ChatProvider";
import type { SendExtensions } from "../../chat/pipeline/types";
import { useLocale } from "../../i18n/LocaleProvider";
import { ChatRefBridge, LoginModalHost } from "../signIn/LoginModalHost";
import { stashForSignIn } from "../signIn/interruptedSend";
import { installDiagnosticsGlobalHooks } from "../../diagnostics/diagnosticsLog";
import { ChatProvider } from "../../chat/provider/ChatProvider";
import { MainLayout } from "../../chat/layout/MainLayout";
import { drawAhead } from "../../chat/transcript/markdown/render";
import { userParts } from "../../chat/transcript/messageParts";
import { useAuth } from "../../account/session/AuthProvider";
import { shouldShowUserIntro } from "../../account/session/flags";
import { lazyPart, PartLoadFailedDialog, PartLoading } from "../../ui/lazyPart";

/** The introduction loads only when it is to be shown. */
const UserIntro = lazyPart("introduction", () => import("../signIn/UserIntro").then((m) => m.UserIntro));

/** Logs uncaught errors and unhandled rejections while the main page is mounted. */
export function DiagnosticsHooksInstaller(): null {
  useEffect(() => installDiagnosticsGlobalHooks(), []);
  return null;
}

/** The first-run introduction, over the main page until it is completed. */
function FirstRunIntro() {
  const auth = useAuth();
  const [done, setDone] = useState(false);
  if (done || !shouldShowUserIntro({ authLoading: auth.loading })) return null;
  const finish = () => setDone(true);
  return <UserIntro.Render props={{ onDone: finish }} fallback={<PartLoading />} failed={() => <PartLoadFailedDialog onClose={finish} />} />;
}

/** The main page: the chat provider with the chat list, transcript and composer inside it. */
export function MainPage() {
  const { t } = useLocale();
  const location = useLocation();
  const chatRef = useRef<ChatContextValue | null>(null);
  const path = useRef(location.pathname);
  path.current = location.pathname;
  const extensions = useMemo<SendExtensions>(
    () => ({
      stashForSignIn: (s) => {
        if (chatRef.current) stashForSignIn(chatRef.current, s, t("alert.confidentialSignInRequiredBody"), path.current);
      },
      // What a user's message being stored will show is rendered while the program stores it.
      drawAhead: (content) => drawAhead(userParts(content).text),
    }),
    [t],
  );
  return (
    <>
      <DiagnosticsHooksInstaller />
      <main className="main-page" data-testid="main-page">
        <ChatProvider extensions={extensions}>
          <ChatRefBridge target={chatRef} />
          <LoginModalHost />
          <MainLayout />
          <FirstRunIntro />
        </ChatProvider>
      </main>
    </>
  );
}
