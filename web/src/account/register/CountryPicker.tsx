// The country picker of the registration forms: a combobox that filters the country list as the
// user types (by code or name, accents ignored) and picks with the keyboard or the pointer.
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { countryEntries, countrySuggestions, entryText } from "./countries";

export function CountryPicker({ value, onChange }: { value: string; onChange: (code: string) => void }) {
  const { t } = useLocale();
  const id = useId();
  const listId = `${id}-list`;
  const language = typeof navigator !== "undefined" && navigator.language ? navigator.language : "en";
  const entries = useMemo(() => countryEntries(language), [language]);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [highlight, setHighlight] = useState(0);
  const root = useRef<HTMLDivElement | null>(null);
  const suggestions = useMemo(() => countrySuggestions(entries, query, value), [entries, query, value]);

  useEffect(() => setHighlight(0), [query, open]);
  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside);
    return () => document.removeEventListener("pointerdown", outside);
  }, [open]);

  const selected = entries.find((e) => e.code === value.trim().toUpperCase());
  const shown = open ? query : selected ? entryText(selected) : value;
  const pick = (code: string) => {
    onChange(code);
    setQuery("");
    setOpen(false);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      if (!open) setOpen(true);
      else setHighlight((h) => Math.min(h + 1, suggestions.length - 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight((h) => Math.max(h - 1, 0));
    } else if (e.key === "Enter" && open) {
      e.preventDefault();
      const s = suggestions[highlight];
      if (s) pick(s.code);
    } else if (e.key === "Escape" && open) {
      e.preventDefault();
      setOpen(false);
      setQuery("");
    }
  };
  const optionId = (i: number) => `${id}-opt-${i}`;

  return (
    <div className="ui-field country-picker" ref={root}>
      <label htmlFor={id} className="ui-field-label">
        {t("auth.register.countryLabel")}
      </label>
      <input
        id={id}
        name="country"
        className="ui-input"
        role="combobox"
        aria-autocomplete="list"
        aria-expanded={open}
        aria-controls={listId}
        aria-activedescendant={open && suggestions[highlight] ? optionId(highlight) : undefined}
        autoComplete="off"
        placeholder={t("auth.countrySearchPlaceholder")}
        value={shown}
        onFocus={() => setOpen(true)}
        onChange={(e) => {
          setQuery(e.target.value);
          setOpen(true);
        }}
        onKeyDown={onKey}
        data-testid="country-picker"
      />
      {open && suggestions.length > 0 && (
        <ul id={listId} role="listbox" className="ui-menu country-picker-list" aria-label={t("auth.register.countryLabel")}>
          {suggestions.map((s, i) => (
            <li
              key={s.code}
              id={optionId(i)}
              role="option"
              aria-selected={i === highlight}
              className={`ui-menu-item${i === highlight ? " country-picker-active" : ""}`}
              onPointerDown={(e) => {
                // Keep the focus in the input; the pick happens on this press.
                e.preventDefault();
                pick(s.code);
              }}
              onPointerEnter={() => setHighlight(i)}
            >
              {entryText(s)}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
