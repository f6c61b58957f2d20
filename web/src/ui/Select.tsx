// The select every picker is built from. React writes a controlled select's chosen option back
// each time it draws the element, and an option can be picked a moment before its change event
// is read (WebDriver, a keyboard or a popup list do it in two steps); a drawing of the page in
// between (a streamed piece, a look for servers ending) would put the old choice back and the
// pick would be lost. So the element is drawn again only when what it shows changes.
import { forwardRef, memo, useCallback, useLayoutEffect, useRef, type SelectHTMLAttributes } from "react";

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
  title?: string;
}

type SelectAttributes = Omit<SelectHTMLAttributes<HTMLSelectElement>, "value" | "defaultValue" | "onChange" | "children" | "multiple">;

export interface SelectProps extends SelectAttributes {
  value: string;
  options: readonly SelectOption[];
  /** Called with the picked option's value; the newest drawing's handler is the one called. */
  onChoose(value: string): void;
  "data-testid"?: string;
}

type ElementProps = SelectAttributes & { value: string; options: readonly SelectOption[]; choose(value: string): void };

const sameOption = (a: SelectOption, b: SelectOption) => a.value === b.value && a.label === b.label && !!a.disabled === !!b.disabled && a.title === b.title;

/** Same attributes, and options equal one by one. */
function sameSelectProps(a: ElementProps, b: ElementProps): boolean {
  const keys = Object.keys(a) as (keyof ElementProps)[];
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) =>
    k === "options" ? a.options.length === b.options.length && a.options.every((o, i) => sameOption(o, b.options[i]!)) : Object.is(a[k], b[k]),
  );
}

const SelectElement = memo(
  forwardRef<HTMLSelectElement, ElementProps>(function SelectElement({ options, choose, ...rest }, ref) {
    return (
      <select ref={ref} {...rest} onChange={(e) => choose(e.target.value)}>
        {options.map((o) => (
          <option key={o.value || o.label} value={o.value} disabled={o.disabled} title={o.title}>
            {o.label}
          </option>
        ))}
      </select>
    );
  }),
  sameSelectProps,
);

export const Select = forwardRef<HTMLSelectElement, SelectProps>(function Select({ onChoose, ...rest }, ref) {
  // One handler for every drawing, so that a new handler alone does not draw the element again.
  const latest = useRef(onChoose);
  useLayoutEffect(() => {
    latest.current = onChoose;
  });
  const choose = useCallback((value: string) => latest.current(value), []);
  return <SelectElement ref={ref} {...rest} choose={choose} />;
});
