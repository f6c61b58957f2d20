// The settings place a page address may ask for; read at start, before the settings sheet is loaded.
import type { SettingsFocus } from "../chat/provider/settingsRequest";

/**
 * The opening request a page address asks for: "settings=inference" with "sub=quorvel" or
 * "section=quorvel-attestation", or "settings=account" with "section=quorvel-attestation", open the
 * attestation panel highlighted (values compared trimmed, in lower case).
 */
export function settingsFocusFromQuery(search: string): SettingsFocus | null {
  const q = new URLSearchParams(search);
  const get = (k: string) => (q.get(k) ?? "").trim().toLowerCase();
  const settings = get("settings");
  const attestation = get("section") === "quorvel-attestation";
  if ((settings === "inference" && (get("sub") === "quorvel" || attestation)) || (settings === "account" && attestation)) {
    return { category: "inference", sub: "quorvel", highlight: true };
  }
  return null;
}

/** The query parameters the opening request is read from (removed once read). */
export const SETTINGS_QUERY_KEYS = ["settings", "sub", "section"] as const;
