import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { App } from "./App";
import { wireTransportPorts } from "./wirePorts";
import { exposeForAutomation } from "./automation";
import { loadNativeTestProfile } from "../trust/ports";
import { prepareStartLocale } from "../i18n/translate";
import { isDesktopRuntime } from "../bridge/runtime";
import { askDesktopChatRootEarly } from "../chat/store/chatStore";
import { dropFirstScreenOnStartFailure } from "../ui/firstScreen";
import { logPageChannelProblems } from "../diagnostics/pageChannel";

/** Renders the application into the element with id "root". */
export function mountApp(doc: Document = document): Root {
  const el = doc.getElementById("root");
  if (!el) throw new Error("Root element #root not found");
  dropFirstScreenOnStartFailure(doc.defaultView ?? window, doc);
  wireTransportPorts();
  exposeForAutomation();
  const root = createRoot(el);
  const render = () =>
    root.render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
  // A test build may name a loopback gateway in its network profile; it is read before the first
  // request of the interface (the release build refuses the command at once). The text table of
  // the starting language loads meanwhile, so that the first drawing is in that language.
  const profile = loadNativeTestProfile().then(
    () => undefined,
    () => undefined,
  );
  if (isDesktopRuntime()) {
    askDesktopChatRootEarly();
    logPageChannelProblems();
  }
  void Promise.all([profile, prepareStartLocale()]).then(render, render);
  return root;
}
