// The first screen written into the start page by the build (see app/firstScreen): the window's
// frame, the sidebar's frame, an empty chat and a working composer text box, shown from the page's
// first paint. The interface renders beside it, hidden, and takes it over at the first commit that
// holds its own composer (or a screen without one): what was typed in the page's text box
// meanwhile, its caret and its focus go to the interface's composer, and the page's frame goes.
import { useLayoutEffect } from "react";

/** The element that holds the build's first screen. */
export const FIRST_SCREEN_ID = "first-screen";

/** What the user left in the first screen's text box. */
export interface FirstScreenInput {
  text: string;
  selectionStart: number;
  selectionEnd: number;
  selectionDirection: "forward" | "backward" | "none";
  focused: boolean;
}

/** The text box the user sees: the one with focus, else one holding text, else none. */
function visibleBox(root: HTMLElement, doc: Document): HTMLTextAreaElement | null {
  const boxes = Array.from(root.querySelectorAll("textarea"));
  const active = doc.activeElement;
  return boxes.find((b) => b === active) ?? boxes.find((b) => b.value !== "") ?? null;
}

/** Whether the build's first screen is still in the page. */
export function firstScreenShown(doc: Document = document): boolean {
  return doc.getElementById(FIRST_SCREEN_ID) !== null;
}

/**
 * Removes the first screen and answers what the user had typed into it (null when nothing was
 * typed and it had no focus, or when it is gone already). Called where no event can come between
 * the reading and the removal (a layout effect), so no key stroke is lost.
 */
export function takeOverFirstScreen(doc: Document = document): FirstScreenInput | null {
  const root = doc.getElementById(FIRST_SCREEN_ID);
  if (!root) return null;
  const box = visibleBox(root, doc);
  const input: FirstScreenInput | null =
    box === null
      ? null
      : {
          text: box.value,
          selectionStart: box.selectionStart,
          selectionEnd: box.selectionEnd,
          selectionDirection: box.selectionDirection === "backward" ? "backward" : box.selectionDirection === "forward" ? "forward" : "none",
          focused: doc.activeElement === box,
        };
  root.remove();
  return input;
}

/** Puts the caret, selection and focus the user had back into the interface's text box. */
export function restoreFirstScreenCaret(box: HTMLTextAreaElement, input: FirstScreenInput): void {
  if (input.focused) box.focus({ preventScroll: true });
  const end = box.value.length;
  box.setSelectionRange(Math.min(input.selectionStart, end), Math.min(input.selectionEnd, end), input.selectionDirection);
}

/** For screens without the composer (a folder to choose, an account page): the first screen goes when they are drawn. */
export function FirstScreenRelease(): null {
  useLayoutEffect(() => {
    takeOverFirstScreen();
  }, []);
  return null;
}

/**
 * An error nothing caught before the takeover (the interface failed to start): the first screen
 * goes, so that the page does not look ready when it is not.
 */
export function dropFirstScreenOnStartFailure(win: Window = window, doc: Document = document): void {
  if (!firstScreenShown(doc)) return;
  const drop = () => {
    win.removeEventListener("error", drop);
    takeOverFirstScreen(doc);
  };
  win.addEventListener("error", drop);
}
