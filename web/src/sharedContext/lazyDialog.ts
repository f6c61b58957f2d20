// The shared-context dialog loads the first time it opens (see ui/lazyPart.tsx).
import { lazySheet } from "../ui/lazyPart";
import type { SharedContextDialogProps } from "./SharedContextDialog";

export const SharedContextDialog = lazySheet<SharedContextDialogProps>(
  "shared context",
  () => import("./SharedContextDialog").then((m) => m.SharedContextDialog),
  (p) => p.open,
  (p) => p.onClose(),
);
