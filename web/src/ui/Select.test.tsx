import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { Select, type SelectOption, type SelectProps } from "./Select";

const A: SelectOption = { value: "a", label: "Alpha" };
const B: SelectOption = { value: "b", label: "Beta" };
const base: SelectProps = { "aria-label": "Pick", value: "a", options: [A, B], onChoose: () => {} };

/** What the element shows: its own state and each option's. */
function shown(): string {
  const select = screen.getByRole("combobox") as HTMLSelectElement;
  const options = [...select.options].map((o) => `${o.value}=${o.textContent}${o.disabled ? " (off)" : ""}${o.title ? ` [${o.title}]` : ""}`);
  return `${select.getAttribute("aria-label")} ${select.value}${select.disabled ? " disabled" : ""}: ${options.join(", ")}`;
}

describe("the shared select", () => {
  it.each<[string, Partial<SelectProps>, string]>([
    ["an added option", { options: [A, B, { value: "c", label: "Gamma" }] }, "Pick a: a=Alpha, b=Beta, c=Gamma"],
    ["a renamed option", { options: [A, { ...B, label: "Bravo" }] }, "Pick a: a=Alpha, b=Bravo"],
    ["an option turned off", { options: [A, { ...B, disabled: true }] }, "Pick a: a=Alpha, b=Beta (off)"],
    ["an option's new title", { options: [A, { ...B, title: "second" }] }, "Pick a: a=Alpha, b=Beta [second]"],
    ["the element turned off", { disabled: true }, "Pick a disabled: a=Alpha, b=Beta"],
    ["a new name", { "aria-label": "Choose" }, "Choose a: a=Alpha, b=Beta"],
    ["a new chosen value", { value: "b" }, "Pick b: a=Alpha, b=Beta"],
  ])("is drawn again for %s", (_n, change, want) => {
    const view = render(<Select {...base} />);
    expect(shown()).toBe("Pick a: a=Alpha, b=Beta");
    view.rerender(<Select {...base} {...change} />);
    expect(shown()).toBe(want);
  });

  it("a pick reaches the newest handler, with the option's value", () => {
    const first = vi.fn();
    const newest = vi.fn();
    const view = render(<Select {...base} onChoose={first} />);
    view.rerender(<Select {...base} onChoose={newest} />);
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "b" } });
    expect(newest).toHaveBeenCalledWith("b");
    expect(first).not.toHaveBeenCalled();
  });
});
