import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { App } from "./App";
import { wireTransportPorts } from "./wirePorts";
import { exposeForAutomation } from "./automation";

/** Renders the application into the element with id "root". */
export function mountApp(doc: Document = document): Root {
  const el = doc.getElementById("root");
  if (!el) throw new Error("Root element #root not found");
  wireTransportPorts();
  exposeForAutomation();
  const root = createRoot(el);
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  return root;
}
