// The chat page's sheets, each loaded the first time it opens, and its parts drawn after the first
// screen (see ui/lazyPart.tsx).
import { lazyPart, lazySheet } from "../../ui/lazyPart";
import type { SettingsSheetProps } from "../../settingsSheet/SettingsSheet";
import type { ScheduledSheetProps } from "../../scheduled/ScheduledSheet";
import type { SkillsSheetProps } from "../../skills/SkillsSheet";
import type { DiagnosticsPanelProps } from "../../diagnostics/DiagnosticsPanel";
import type { TrustReportSheetProps } from "../../trust/TrustViews";

type Openable = { open: boolean; onOpenChange: (open: boolean) => void };
const isOpen = (p: Openable) => p.open;
const close = (p: Openable) => p.onOpenChange(false);

export const SettingsSheet = lazySheet<SettingsSheetProps>("settings", () => import("../../settingsSheet/SettingsSheet").then((m) => m.SettingsSheet), isOpen, close);
export const ScheduledSheet = lazySheet<ScheduledSheetProps>(
  "scheduled tasks",
  () => import("../../scheduled/ScheduledSheet").then((m) => m.ScheduledSheet),
  isOpen,
  close,
);
export const SkillsSheet = lazySheet<SkillsSheetProps>("skills", () => import("../../skills/SkillsSheet").then((m) => m.SkillsSheet), isOpen, close);
export const DiagnosticsPanel = lazySheet<DiagnosticsPanelProps>(
  "diagnostics",
  () => import("../../diagnostics/DiagnosticsPanel").then((m) => m.DiagnosticsPanel),
  isOpen,
  close,
);
export const TrustReportSheet = lazySheet<TrustReportSheetProps>(
  "trust report",
  () => import("../../trust/TrustViews").then((m) => m.TrustReportSheet),
  isOpen,
  close,
);

// The update banners: nothing of theirs is needed for the first screen (their first check is
// asynchronous anyway), so their code is fetched once the chat page has been drawn.
export const UpdateController = lazyPart<Record<string, never>>("updates", () => import("../../update/UpdateController").then((m) => m.UpdateController));
