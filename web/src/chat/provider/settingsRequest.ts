// Opening the settings sheet from anywhere in the interface (the first-run introduction, notices,
// the trust report): the main layout owns the sheet and listens for these requests.

/** Where another part of the interface asks the sheet to open. */
export type SettingsFocus =
  | { category: "general"; sub?: string }
  | { category: "inference"; sub?: string; highlight?: boolean }
  | { category: "search"; sub?: string }
  | { category: "advanced" };

type Listener = (focus: SettingsFocus | null) => void;
const listeners = new Set<Listener>();

/** Opens the settings sheet, at `focus` when given. */
export function requestSettings(focus: SettingsFocus | null = null): void {
  for (const l of listeners) l(focus);
}

/** The sheet's owner listens here; the returned function stops listening. */
export function onSettingsRequest(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
