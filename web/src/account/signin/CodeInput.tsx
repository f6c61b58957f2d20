// Entry of a numeric code: digits only, at most `length`, with an on-screen keypad.
import { useEffect, useRef, type ClipboardEvent, type KeyboardEvent } from "react";

export interface CodeInputProps {
  value: string;
  onChange: (value: string) => void;
  length?: number;
  id?: string;
  name?: string;
  placeholder?: string;
  autoFocus?: boolean;
  disabled?: boolean;
}

export const digitsOnly = (text: string, length: number): string => text.replace(/\D/g, "").slice(0, length);

export function CodeInput({ value, onChange, length = 6, id, name, placeholder, autoFocus, disabled }: CodeInputProps) {
  const hidden = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (autoFocus) hidden.current?.focus({ preventScroll: true });
  }, [autoFocus]);
  const set = (text: string) => onChange(digitsOnly(text, length));
  const full = value.length >= length;
  const onKey = (e: KeyboardEvent) => {
    if (disabled) return;
    if (/^[0-9]$/.test(e.key)) {
      e.preventDefault();
      if (!full) set(value + e.key);
    } else if (e.key === "Backspace") {
      e.preventDefault();
      set(value.slice(0, -1));
    }
  };
  const onPaste = (e: ClipboardEvent) => {
    e.preventDefault();
    if (!disabled) set(value + e.clipboardData.getData("text"));
  };
  const label = placeholder ?? "Verification code";
  return (
    <div className="code-input">
      <input
        ref={hidden}
        id={id}
        className="code-input-autofill"
        autoComplete="one-time-code"
        inputMode="none"
        tabIndex={-1}
        aria-hidden="true"
        value={value}
        disabled={disabled}
        onChange={(e) => set(e.target.value)}
      />
      {name && <input type="hidden" name={name} value={value} />}
      <div className="code-input-boxes" role="group" tabIndex={disabled ? -1 : 0} aria-label={label} data-testid="code-input" onKeyDown={onKey} onPaste={onPaste}>
        {Array.from({ length }, (_, i) => (
          <span key={i} className={`code-input-box${i === value.length ? " code-input-box-next" : ""}`}>
            {value[i] ?? ""}
          </span>
        ))}
      </div>
      <div className="code-input-keypad" role="group" aria-label="Numeric keypad">
        {["1", "2", "3", "4", "5", "6", "7", "8", "9", "", "0"].map((d, i) =>
          d === "" ? (
            <span key={i} />
          ) : (
            <button key={i} type="button" disabled={disabled || full} onClick={() => set(value + d)}>
              {d}
            </button>
          ),
        )}
        <button type="button" aria-label="Delete digit" disabled={disabled || value === ""} onClick={() => set(value.slice(0, -1))}>
          ⌫
        </button>
      </div>
    </div>
  );
}
