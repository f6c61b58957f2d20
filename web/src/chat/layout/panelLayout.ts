// The chat page's panel sizes: the sidebar width and the composer's text-area height, kept in
// local storage as one record.
import { parseJsonObject, safeLocalGet, writeLocalJson } from "../../settings/storage";

export const PANEL_LAYOUT_KEY = "velmora.panelLayout.v1";
export const SIDEBAR = { min: 200, max: 480, default: 288 } as const;
export const COMPOSER = { min: 52, max: 480, fallback: 176, automatic: 52 } as const;

export interface PanelLayout {
  sidebarWidth: number;
  /** null: the text area grows with its content. */
  composerInputHeight: number | null;
}

export const DEFAULT_LAYOUT: PanelLayout = { sidebarWidth: SIDEBAR.default, composerInputHeight: null };

const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Math.round(n)));
const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function clampSidebarWidth(n: number): number {
  return clamp(n, SIDEBAR.min, SIDEBAR.max);
}

export function clampComposerHeight(n: number): number {
  return clamp(n, COMPOSER.min, COMPOSER.max);
}

export function readPanelLayout(): PanelLayout {
  const raw = safeLocalGet(PANEL_LAYOUT_KEY);
  if (raw === null) return { ...DEFAULT_LAYOUT };
  const obj = parseJsonObject(raw);
  if (!obj) return { ...DEFAULT_LAYOUT };
  const sidebarWidth = isNumber(obj.sidebarWidth) ? clampSidebarWidth(obj.sidebarWidth) : SIDEBAR.default;
  let composerInputHeight: number | null = null;
  if ("composerInputHeight" in obj) {
    const v = obj.composerInputHeight;
    composerInputHeight = v === null ? null : isNumber(v) ? clampComposerHeight(v) : COMPOSER.fallback;
  } else if (isNumber(obj.composerInputMaxHeight)) {
    composerInputHeight = clampComposerHeight(obj.composerInputMaxHeight);
  }
  return { sidebarWidth, composerInputHeight };
}

export function writePanelLayout(layout: PanelLayout): void {
  writeLocalJson(PANEL_LAYOUT_KEY, { sidebarWidth: layout.sidebarWidth, composerInputHeight: layout.composerInputHeight });
}
