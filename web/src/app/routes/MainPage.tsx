import { useEffect } from "react";
import { installDiagnosticsGlobalHooks } from "../../diagnostics/diagnosticsLog";
import { ChatProvider } from "../../chat/provider/ChatProvider";
import { MainLayout } from "../../chat/layout/MainLayout";

/** Logs uncaught errors and unhandled rejections while the main page is mounted. */
export function DiagnosticsHooksInstaller(): null {
  useEffect(() => installDiagnosticsGlobalHooks(), []);
  return null;
}

/** The main page: the chat provider with the chat list, transcript and composer inside it. */
export function MainPage() {
  return (
    <>
      <DiagnosticsHooksInstaller />
      <main className="main-page" data-testid="main-page">
        <ChatProvider>
          <MainLayout />
        </ChatProvider>
      </main>
    </>
  );
}
