import { BrowserRouter } from "react-router-dom";
import { TooltipProvider } from "../ui/Tooltip";
import { OverlayHost } from "../ui/overlays";
import { ThemeProvider } from "../theme/ThemeProvider";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { AuthProvider } from "../account/session/AuthProvider";
import { HostedNoticeGate } from "./HostedNoticeGate";
import { ExternalLinkInterceptor } from "../bridge/ExternalLinkInterceptor";
import { NavigationBridge } from "./NavigationBridge";
import { ShellLanguage } from "./ShellLanguage";
import { AppRoutes } from "./routes/AppRoutes";
import { DownloadNotices } from "./DownloadNotices";
import { SearchDialogsHost } from "../search/SearchDialogs";

/** The application with its providers, from the outside in. */
export function App() {
  return (
    <TooltipProvider delayDuration={150}>
      <ThemeProvider>
        <LocaleProvider>
          <ShellLanguage />
          <BrowserRouter future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
            <AuthProvider>
              <HostedNoticeGate>
                <ExternalLinkInterceptor />
                <NavigationBridge />
                <DownloadNotices />
                <AppRoutes />
              </HostedNoticeGate>
            </AuthProvider>
          </BrowserRouter>
          <SearchDialogsHost />
          <OverlayHost />
        </LocaleProvider>
      </ThemeProvider>
    </TooltipProvider>
  );
}
