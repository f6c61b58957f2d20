import { afterEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { Button, IconButton } from "./Button";
import { ConfirmDialog, Dialog, Sheet } from "./Dialog";
import { Menu } from "./Menu";
import { Notice } from "./Notice";
import { askConfirm, OverlayHost, resetOverlays, showAlertText, showToast, TOAST_MS } from "./overlays";

afterEach(() => {
  cleanup();
  act(() => resetOverlays());
});

function Opener({ kind }: { kind: "dialog" | "sheet" }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open
      </button>
      {kind === "dialog" ? (
        <Dialog open={open} title="Rename" onClose={() => setOpen(false)} closeLabel="Close">
          <input aria-label="Title" />
          <button type="button">Save</button>
        </Dialog>
      ) : (
        <Sheet open={open} title="Diagnostics log" onClose={() => setOpen(false)} closeLabel="Close">
          <button type="button">Copy</button>
          <button type="button">Clear</button>
        </Sheet>
      )}
    </>
  );
}

describe.each(["dialog", "sheet"] as const)("%s focus", (kind) => {
  test("is trapped inside while open, wraps both ways, and returns to the opener on Escape", () => {
    render(<Opener kind={kind} />);
    const opener = screen.getByRole("button", { name: "open" });
    opener.focus();
    fireEvent.click(opener);
    const box = screen.getByRole("dialog");
    expect(box.contains(document.activeElement)).toBe(true);
    const inside = Array.from(box.querySelectorAll<HTMLElement>("button, input"));
    const first = inside[0]!;
    const last = inside[inside.length - 1]!;
    last.focus();
    fireEvent.keyDown(last, { key: "Tab" });
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(first, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(last);
    // A focus that leaves (the page behind) is pulled back in.
    opener.focus();
    expect(box.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

test("a question over a sheet keeps the focus and the keyboard until it closes, then the sheet has them again", () => {
  function Nested() {
    const [asking, setAsking] = useState(false);
    return (
      <Sheet open title="Settings" onClose={() => undefined} closeLabel="Close">
        <button type="button" onClick={() => setAsking(true)}>
          Change folder…
        </button>
        <ConfirmDialog open={asking} title="Copy chats?" confirmLabel="OK" cancelLabel="Cancel" onConfirm={() => setAsking(false)} onCancel={() => setAsking(false)} />
      </Sheet>
    );
  }
  render(<Nested />);
  const change = screen.getByRole("button", { name: "Change folder…" });
  change.focus();
  fireEvent.click(change);
  const question = screen.getByRole("alertdialog");
  expect(question.contains(document.activeElement)).toBe(true);
  fireEvent.keyDown(document.activeElement!, { key: "Escape" });
  expect(screen.queryByRole("alertdialog")).toBeNull();
  expect(screen.getByRole("dialog", { name: "Settings" })).toBeTruthy();
  expect(document.activeElement).toBe(change);
});

describe("confirm dialog", () => {
  function renderConfirm() {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    render(
      <>
        <button type="button">behind</button>
        <ConfirmDialog open title="Remove this response?" message="Gone for good." confirmLabel="Delete" cancelLabel="Cancel" destructive onConfirm={onConfirm} onCancel={onCancel} />
      </>,
    );
    return { onConfirm, onCancel, dialog: screen.getByRole("alertdialog", { name: "Remove this response?" }) };
  }

  test("Enter confirms, starting on the confirm button", () => {
    const { onConfirm, onCancel, dialog } = renderConfirm();
    expect(document.activeElement?.textContent).toBe("Delete");
    expect(dialog.getAttribute("aria-describedby")).toBeTruthy();
    fireEvent.keyDown(dialog, { key: "Enter" });
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(onCancel).not.toHaveBeenCalled();
  });

  test("Escape and a click outside cancel", () => {
    const { onConfirm, onCancel, dialog } = renderConfirm();
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.mouseDown(dialog.parentElement!);
    expect(onCancel).toHaveBeenCalledTimes(2);
    expect(onConfirm).not.toHaveBeenCalled();
  });

  test("asked from outside React, it answers true for OK and false for Cancel, one question at a time", async () => {
    render(
      <LocaleProvider>
        <OverlayHost />
      </LocaleProvider>,
    );
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => {
      first = askConfirm({ title: "Velmora", message: "Copy existing chats?" });
      second = askConfirm({ title: "Velmora", message: "Again?" });
    });
    expect(screen.getAllByRole("alertdialog")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "OK" }));
    await expect(first).resolves.toBe(true);
    expect(screen.getByRole("alertdialog").textContent).toContain("Again?");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await expect(second).resolves.toBe(false);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  test("an alert given as one text shows its first paragraph as the title", async () => {
    render(
      <LocaleProvider>
        <OverlayHost />
      </LocaleProvider>,
    );
    let closed!: Promise<void>;
    act(() => {
      closed = showAlertText("Could not delete chat\n\npermission denied");
    });
    const dialog = screen.getByRole("alertdialog", { name: "Could not delete chat" });
    expect(dialog.textContent).toContain("permission denied");
    fireEvent.keyDown(dialog, { key: "Escape" });
    await expect(closed).resolves.toBeUndefined();
  });
});

test("icon-only controls are named by their label, which is also their tooltip", () => {
  render(
    <>
      <IconButton label="Refresh model list" icon="refresh" />
      <IconButton label="Stop generation" tooltip="Stop current reply" icon="stop" />
      <Menu label="More actions" items={[]} />
      <Notice tone="error" title="Send failed" onDismiss={() => undefined} dismissLabel="Dismiss" />
      <Button icon="send">Send</Button>
    </>,
  );
  const named = (name: string) => screen.getByRole("button", { name });
  expect(named("Refresh model list").title).toBe("Refresh model list");
  expect(named("Stop generation").title).toBe("Stop current reply");
  expect(named("More actions").title).toBe("More actions");
  expect(named("Dismiss")).toBeTruthy();
  expect(named("Send")).toBeTruthy();
  // Every button on the page has a name.
  for (const b of screen.getAllByRole("button")) expect(b.getAttribute("aria-label") ?? b.textContent).not.toBe("");
});

test("a toast is announced politely and goes by itself", () => {
  vi.useFakeTimers();
  try {
    render(
      <LocaleProvider>
        <OverlayHost />
      </LocaleProvider>,
    );
    act(() => showToast("Copied"));
    const region = screen.getByRole("status");
    expect(region.getAttribute("aria-live")).toBe("polite");
    expect(region.textContent).toBe("Copied");
    act(() => vi.advanceTimersByTime(TOAST_MS));
    expect(region.textContent).toBe("");
  } finally {
    vi.useRealTimers();
  }
});
