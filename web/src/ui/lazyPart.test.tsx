import { afterEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useEffect, useState, type ComponentType } from "react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { setLocalePreference } from "../i18n/translate";
import { Sheet } from "./Dialog";
import { lazyPart, lazySheet, lazyValue, PartLoadFailedNotice, setPartLoadFailureSink } from "./lazyPart";

afterEach(() => {
  cleanup();
  setLocalePreference("auto");
  setPartLoadFailureSink(() => {});
});

interface PanelProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

/** The part as its module would give it: a real sheet with two buttons. */
function Panel({ open, onOpenChange }: PanelProps) {
  return (
    <Sheet open={open} title="Panel" onClose={() => onOpenChange(false)} closeLabel="Close panel">
      <button type="button">Inside</button>
    </Sheet>
  );
}

/** A module import that the test settles by hand. */
function controlledImport() {
  const calls: { resolve: (c: ComponentType<PanelProps>) => void; reject: (e: unknown) => void }[] = [];
  const importPart = vi.fn(
    () =>
      new Promise<ComponentType<PanelProps>>((resolve, reject) => {
        calls.push({ resolve, reject });
      }),
  );
  return { importPart, calls };
}

function Page({ Part }: { Part: ComponentType<PanelProps> }) {
  const [open, setOpen] = useState(false);
  return (
    <LocaleProvider>
      <button type="button" onClick={() => setOpen(true)}>
        Open panel
      </button>
      <Part open={open} onOpenChange={setOpen} />
    </LocaleProvider>
  );
}

const flush = () => act(async () => {});

/** The test panel as a sheet loaded on first opening. */
const panelSheet = (importPart: Parameters<typeof lazySheet<PanelProps>>[1]) =>
  lazySheet<PanelProps>(
    "panel",
    importPart,
    (p) => p.open,
    (p) => p.onOpenChange(false),
  );

describe("a sheet loaded on first opening", () => {
  test("loads nothing until opened, shows a status while loading, then the sheet with the focus kept as before", async () => {
    const { importPart, calls } = controlledImport();
    const Part = panelSheet(importPart);
    render(<Page Part={Part} />);
    expect(importPart).not.toHaveBeenCalled();

    const opener = screen.getByRole("button", { name: "Open panel" });
    opener.focus();
    fireEvent.click(opener);
    expect(importPart).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("status", { name: "Loading…" })).toBeTruthy();
    // The status takes no focus from the control that opened the sheet.
    expect(document.activeElement).toBe(opener);

    await act(async () => calls[0]!.resolve(Panel));
    expect(screen.queryByRole("status", { name: "Loading…" })).toBeNull();
    const sheet = screen.getByRole("dialog", { name: "Panel" });
    expect(sheet.contains(document.activeElement)).toBe(true);

    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);

    // Opening again shows the sheet at once, from the module already loaded.
    fireEvent.click(opener);
    expect(screen.getByRole("dialog", { name: "Panel" })).toBeTruthy();
    expect(importPart).toHaveBeenCalledTimes(1);
  });

  test.each([
    ["en", "This part could not be opened", "Close"],
    ["zh-CN", "无法打开这一部分", "关闭"],
  ] as const)("a module that fails to load says so in %s, logs the error, and the next opening tries again", async (locale, title, close) => {
    setLocalePreference(locale);
    const sink = vi.fn();
    setPartLoadFailureSink(sink);
    const { importPart, calls } = controlledImport();
    const Part = panelSheet(importPart);
    render(<Page Part={Part} />);

    fireEvent.click(screen.getByRole("button", { name: /Open panel/ }));
    await act(async () => calls[0]!.reject(new TypeError("Importing a module script failed.")));
    const alert = screen.getByRole("alertdialog", { name: title });
    expect(alert.textContent).toContain("Velmora");
    expect(sink).toHaveBeenCalledWith("panel", expect.objectContaining({ message: "Importing a module script failed." }));

    fireEvent.click(screen.getAllByRole("button", { name: close })[0]!);
    expect(screen.queryByRole("alertdialog")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: /Open panel/ }));
    expect(importPart).toHaveBeenCalledTimes(2);
    await act(async () => calls[1]!.resolve(Panel));
    expect(screen.getByRole("dialog", { name: "Panel" })).toBeTruthy();
  });
});

test("a page that fails to load offers to try again, and the retry shows it", async () => {
  let fail = true;
  const importPart = vi.fn(async () => {
    if (fail) throw new Error("chunk missing");
    return () => <p>Account page</p>;
  });
  const part = lazyPart<object>("account page", importPart);
  render(
    <LocaleProvider>
      <part.Render props={{}} failed={(retry) => <PartLoadFailedNotice onRetry={retry} />} />
    </LocaleProvider>,
  );
  await flush();
  expect(screen.getByRole("alert").textContent).toContain("This part could not be opened");
  fail = false;
  fireEvent.click(screen.getByRole("button", { name: "Try again" }));
  await flush();
  expect(screen.getByText("Account page")).toBeTruthy();
  expect(importPart).toHaveBeenCalledTimes(2);
});

test("a part is drawn and has run its effects by the end of the task its module arrives in", async () => {
  const setUp = vi.fn();
  function SettingUp(props: PanelProps) {
    // A sheet resetting its view when it opens: a click right after it appears must come later.
    useEffect(() => setUp(), []);
    return <Panel {...props} />;
  }
  const { importPart, calls } = controlledImport();
  const Part = panelSheet(importPart);
  render(<Page Part={Part} />);
  fireEvent.click(screen.getByRole("button", { name: "Open panel" }));
  // Outside act(): React's own scheduling, as in the page.
  const previous = (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT;
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
  try {
    calls[0]!.resolve(SettingUp);
    await Promise.resolve();
    await Promise.resolve();
    expect(screen.getByRole("dialog", { name: "Panel" })).toBeTruthy();
    expect(setUp).toHaveBeenCalledTimes(1);
  } finally {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = previous;
  }
});

describe("a value loaded on first use", () => {
  test("one load serves every caller; a failed load is reported and the next call tries again", async () => {
    const failures: string[] = [];
    setPartLoadFailureSink((part) => failures.push(part));
    const importValue = vi.fn<() => Promise<{ n: number }>>().mockRejectedValueOnce(new Error("chunk missing")).mockResolvedValue({ n: 1 });
    const value = lazyValue("counter", importValue);
    function Shows() {
      const v = value.use(true);
      return <p>{v ? `value ${v.n}` : "loading"}</p>;
    }
    render(<Shows />);
    expect(screen.getByText("loading")).toBeTruthy();
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(failures).toEqual(["counter"]);
    expect(value.get()).toBeNull();
    const [a, b] = [value.load(), value.load()];
    expect(a).toBe(b);
    expect(await a).toEqual({ n: 1 });
    expect(value.get()).toEqual({ n: 1 });
    expect(importValue).toHaveBeenCalledTimes(2);
  });
});
