// The sidebar's dialogs load the first time one of them opens (see ui/lazyPart.tsx).
import { lazySheet } from "../../ui/lazyPart";
import type { SidebarDialogsProps } from "./SidebarDialogs";

export const SidebarDialogs = lazySheet<SidebarDialogsProps>(
  "chat list dialogs",
  () => import("./SidebarDialogs").then((m) => m.SidebarDialogs),
  (p) => p.dialog !== null,
  (p) => p.onClose(),
);
