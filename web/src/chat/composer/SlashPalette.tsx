// The command palette over the composer while a "/" command is being typed. The text area keeps
// the focus; the palette is a list box it points at with aria-activedescendant.
import { useEffect, useId, useState, type KeyboardEvent } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { showSlashPalette, slashPaletteEntries, type SlashPaletteEntry } from "../pipeline/slashCommands";

export interface SlashPaletteState {
  entries: SlashPaletteEntry[];
  highlight: number;
  listId: string;
  optionId: (i: number) => string;
  /** Handles the palette's keys; true when the key was taken. */
  onKeyDown: (e: KeyboardEvent<HTMLTextAreaElement>, canInsert: boolean) => boolean;
}

export function useSlashPalette(draft: string, setDraft: (text: string) => void): SlashPaletteState {
  const entries = showSlashPalette(draft) ? slashPaletteEntries(draft) : [];
  const [highlight, setHighlight] = useState(0);
  const listId = useId();
  // A new text or a new set of entries starts at the first entry again.
  useEffect(() => setHighlight(0), [draft, entries.length]);
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>, canInsert: boolean): boolean => {
    if (entries.length === 0) return false;
    const n = entries.length;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight((h) => (e.key === "ArrowDown" ? (h + 1) % n : (h - 1 + n) % n));
      return true;
    }
    if (e.key === "Escape") {
      e.preventDefault();
      setDraft("");
      return true;
    }
    if (e.key === "Tab" || (e.key === "Enter" && !e.shiftKey && canInsert)) {
      e.preventDefault();
      setDraft(entries[Math.min(highlight, n - 1)]!.insert);
      setHighlight(0);
      return true;
    }
    return false;
  };
  return { entries, highlight, listId, optionId: (i) => `${listId}-option-${i}`, onKeyDown };
}

export function SlashPalette({ state, onPick }: { state: SlashPaletteState; onPick: (entry: SlashPaletteEntry) => void }) {
  const { t } = useLocale();
  if (state.entries.length === 0) return null;
  return (
    <div className="slash-palette" data-testid="slash-palette">
      <div className="slash-palette-group" aria-hidden="true">
        {t("slash.group.help")}
      </div>
      <ul id={state.listId} role="listbox" aria-label={t("slash.paletteAria")}>
        {state.entries.map((e, i) => (
          <li
            key={e.insert}
            id={state.optionId(i)}
            role="option"
            aria-selected={i === state.highlight}
            className={`slash-palette-option${i === state.highlight ? " slash-palette-option-active" : ""}`}
            // The text area keeps the focus.
            onMouseDown={(ev) => ev.preventDefault()}
            onClick={() => onPick(e)}
          >
            <code>{e.insert}</code> <span>{t(e.descriptionKey)}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
