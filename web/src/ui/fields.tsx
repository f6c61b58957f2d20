// Form fields: a label over the control, an optional hint and an error text that is tied to the
// control for assistive technology; and tabs.
import { forwardRef, useId, useRef, type InputHTMLAttributes, type KeyboardEvent, type ReactNode, type TextareaHTMLAttributes } from "react";
import { Select, type SelectProps } from "./Select";

interface FieldFrame {
  /** The control's own id (a generated one when not given); the label points at it. */
  id?: string;
  label: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  /** The label is read out but not shown. */
  hideLabel?: boolean;
}

function useFieldIds(error: ReactNode, hint: ReactNode, given?: string) {
  const generated = useId();
  const id = given ?? generated;
  const hintId = `${id}-hint`;
  const errorId = `${id}-error`;
  const describedBy = [hint ? hintId : null, error ? errorId : null].filter(Boolean).join(" ") || undefined;
  return { id, hintId, errorId, describedBy };
}

function Frame({ id, hintId, errorId, label, hint, error, hideLabel, children }: FieldFrame & { id: string; hintId: string; errorId: string; children: ReactNode }) {
  return (
    <div className={`ui-field${error ? " ui-field-invalid" : ""}`}>
      <label htmlFor={id} className={hideLabel ? "ui-visually-hidden" : "ui-field-label"}>
        {label}
      </label>
      {children}
      {hint && (
        <p id={hintId} className="ui-field-hint">
          {hint}
        </p>
      )}
      {error && (
        <p id={errorId} className="ui-field-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

export type TextFieldProps = FieldFrame & Omit<InputHTMLAttributes<HTMLInputElement>, "id">;

export const TextField = forwardRef<HTMLInputElement, TextFieldProps>(function TextField({ id, label, hint, error, hideLabel, className, ...rest }, ref) {
  const ids = useFieldIds(error, hint, id);
  return (
    <Frame {...ids} label={label} hint={hint} error={error} hideLabel={hideLabel}>
      <input
        ref={ref}
        id={ids.id}
        className={`ui-input${className ? ` ${className}` : ""}`}
        aria-invalid={error ? true : undefined}
        aria-describedby={ids.describedBy}
        {...rest}
      />
    </Frame>
  );
});

export type TextAreaFieldProps = FieldFrame & Omit<TextareaHTMLAttributes<HTMLTextAreaElement>, "id">;

export const TextAreaField = forwardRef<HTMLTextAreaElement, TextAreaFieldProps>(function TextAreaField({ id, label, hint, error, hideLabel, className, ...rest }, ref) {
  const ids = useFieldIds(error, hint, id);
  return (
    <Frame {...ids} label={label} hint={hint} error={error} hideLabel={hideLabel}>
      <textarea
        ref={ref}
        id={ids.id}
        className={`ui-input ui-textarea${className ? ` ${className}` : ""}`}
        aria-invalid={error ? true : undefined}
        aria-describedby={ids.describedBy}
        {...rest}
      />
    </Frame>
  );
});

export type SelectFieldProps = FieldFrame & Omit<SelectProps, "id">;

export const SelectField = forwardRef<HTMLSelectElement, SelectFieldProps>(function SelectField({ id, label, hint, error, hideLabel, className, ...rest }, ref) {
  const ids = useFieldIds(error, hint, id);
  return (
    <Frame {...ids} label={label} hint={hint} error={error} hideLabel={hideLabel}>
      <Select
        ref={ref}
        id={ids.id}
        className={`ui-select${className ? ` ${className}` : ""}`}
        aria-invalid={error ? true : undefined}
        aria-describedby={ids.describedBy}
        {...rest}
      />
    </Frame>
  );
});

export interface TabItem {
  id: string;
  label: ReactNode;
  panel: ReactNode;
}

/** Tabs: arrows move between tabs (and choose them), Home/End jump to the ends. */
export function Tabs({ label, items, value, onChange }: { label: string; items: TabItem[]; value: string; onChange: (id: string) => void }) {
  const base = useId();
  const list = useRef<HTMLDivElement | null>(null);
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const at = items.findIndex((i) => i.id === value);
    let next = -1;
    if (e.key === "ArrowRight" || e.key === "ArrowDown") next = (at + 1) % items.length;
    else if (e.key === "ArrowLeft" || e.key === "ArrowUp") next = (at - 1 + items.length) % items.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = items.length - 1;
    if (next < 0) return;
    e.preventDefault();
    onChange(items[next]!.id);
    list.current?.querySelectorAll<HTMLButtonElement>('[role="tab"]')[next]?.focus();
  };
  const current = items.find((i) => i.id === value);
  return (
    <div className="ui-tabs">
      <div ref={list} role="tablist" aria-label={label} className="ui-tablist" onKeyDown={onKey}>
        {items.map((i) => (
          <button
            key={i.id}
            type="button"
            role="tab"
            id={`${base}-tab-${i.id}`}
            aria-selected={i.id === value}
            aria-controls={`${base}-panel-${i.id}`}
            tabIndex={i.id === value ? 0 : -1}
            className="ui-tab"
            onClick={() => onChange(i.id)}
          >
            {i.label}
          </button>
        ))}
      </div>
      {current && (
        <div role="tabpanel" id={`${base}-panel-${current.id}`} aria-labelledby={`${base}-tab-${current.id}`} className="ui-tabpanel" tabIndex={0}>
          {current.panel}
        </div>
      )}
    </div>
  );
}
