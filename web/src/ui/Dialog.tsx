// Modal surfaces: the dialog, the confirm dialog and the side sheet. Each keeps the keyboard
// inside itself while open (Tab and Shift+Tab wrap), closes on Escape and on a click on the
// backdrop, and gives the focus back to where it was when it closes.
import { useEffect, useId, useRef, type CSSProperties, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { Button, IconButton } from "./Button";

const FOCUSABLE =
  'a[href], area[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), iframe, [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !el.hasAttribute("inert") && el.getAttribute("aria-hidden") !== "true");
}

/** The modals open now, the topmost last: only the topmost keeps the focus and answers keys. */
const openModals: symbol[] = [];
const isTopmost = (me: symbol) => openModals[openModals.length - 1] === me;

/**
 * Traps the focus inside `box` while mounted: focuses `initial` (else the first control, else the
 * box itself), wraps Tab at both ends, and restores the focus to the element that had it before.
 */
export function useFocusTrap(box: RefObject<HTMLElement | null>, initial?: RefObject<HTMLElement | null>): { readonly current: symbol | null } {
  const id = useRef<symbol | null>(null);
  useEffect(() => {
    const root = box.current;
    if (!root) return;
    const me = Symbol("modal");
    id.current = me;
    openModals.push(me);
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = initial?.current ?? focusables(root)[0] ?? root;
    first.focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab" || !isTopmost(me)) return;
      const all = focusables(root);
      if (all.length === 0) {
        e.preventDefault();
        root.focus();
        return;
      }
      const head = all[0]!;
      const tail = all[all.length - 1]!;
      const active = document.activeElement;
      if (e.shiftKey && (active === head || !root.contains(active))) {
        e.preventDefault();
        tail.focus();
      } else if (!e.shiftKey && (active === tail || !root.contains(active))) {
        e.preventDefault();
        head.focus();
      }
    };
    // A focus that escapes (a click on the backdrop's gap, a script) is brought back.
    const onFocusIn = (e: FocusEvent) => {
      if (isTopmost(me) && e.target instanceof Node && !root.contains(e.target)) (focusables(root)[0] ?? root).focus({ preventScroll: true });
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      openModals.splice(openModals.indexOf(me), 1);
      id.current = null;
      if (before && before.isConnected) before.focus({ preventScroll: true });
    };
  }, [box, initial]);
  return id;
}

interface ModalFrameProps {
  onClose: () => void;
  labelledBy: string;
  describedBy?: string;
  role: "dialog" | "alertdialog";
  className: string;
  backdropClassName: string;
  initialFocus?: RefObject<HTMLElement | null>;
  onKeyDown?: (e: KeyboardEvent) => void;
  testId?: string;
  style?: CSSProperties;
  children: ReactNode;
}

function ModalFrame({ onClose, labelledBy, describedBy, role, className, backdropClassName, initialFocus, onKeyDown, testId, style, children }: ModalFrameProps) {
  const box = useRef<HTMLDivElement | null>(null);
  const trap = useFocusTrap(box, initialFocus);
  const latest = useRef({ onClose, onKeyDown });
  latest.current = { onClose, onKeyDown };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (trap.current === null || !isTopmost(trap.current)) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        latest.current.onClose();
        return;
      }
      latest.current.onKeyDown?.(e);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [trap]);
  return createPortal(
    <div className={backdropClassName} onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={box}
        role={role}
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        tabIndex={-1}
        className={className}
        style={style}
        data-testid={testId}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}

export interface DialogProps {
  open: boolean;
  title: ReactNode;
  description?: ReactNode;
  onClose: () => void;
  /** The buttons along the bottom. */
  actions?: ReactNode;
  children?: ReactNode;
  role?: "dialog" | "alertdialog";
  initialFocus?: RefObject<HTMLElement | null>;
  /** The close button's name; without it the dialog has no close button. */
  closeLabel?: string;
  width?: number;
  onKeyDown?: (e: KeyboardEvent) => void;
  testId?: string;
}

export function Dialog({ open, title, description, onClose, actions, children, role = "dialog", initialFocus, closeLabel, width, onKeyDown, testId }: DialogProps) {
  const titleId = useId();
  const descId = useId();
  if (!open) return null;
  return (
    <ModalFrame
      onClose={onClose}
      labelledBy={titleId}
      describedBy={description ? descId : undefined}
      role={role}
      className="ui-dialog"
      backdropClassName="ui-backdrop ui-backdrop-center"
      initialFocus={initialFocus}
      onKeyDown={onKeyDown}
      testId={testId}
      style={width ? { maxWidth: width } : undefined}
    >
      <div className="ui-dialog-inner">
        <header className="ui-dialog-header">
          <h2 id={titleId} className="ui-dialog-title">
            {title}
          </h2>
          {closeLabel && <IconButton label={closeLabel} icon="close" size="sm" className="ui-dialog-close" onClick={onClose} />}
        </header>
        {description && (
          <div id={descId} className="ui-dialog-description">
            {description}
          </div>
        )}
        {children}
        {actions && <div className="ui-dialog-actions">{actions}</div>}
      </div>
    </ModalFrame>
  );
}

export interface ConfirmDialogProps {
  open: boolean;
  title: ReactNode;
  message?: ReactNode;
  confirmLabel: string;
  cancelLabel: string;
  /** The confirm button is drawn as a danger button. */
  destructive?: boolean;
  /** The button that has the focus first (the confirm button unless said). */
  focus?: "confirm" | "cancel";
  onConfirm: () => void;
  onCancel: () => void;
  testId?: string;
}

/**
 * Asks one question with two answers. Enter confirms (on the Cancel button it cancels); Escape or
 * a click outside cancels.
 */
export function ConfirmDialog({ open, title, message, confirmLabel, cancelLabel, destructive = false, focus = "confirm", onConfirm, onCancel, testId }: ConfirmDialogProps) {
  const confirmRef = useRef<HTMLButtonElement | null>(null);
  const cancelRef = useRef<HTMLButtonElement | null>(null);
  return (
    <Dialog
      open={open}
      role="alertdialog"
      title={title}
      description={message}
      onClose={onCancel}
      initialFocus={focus === "cancel" ? cancelRef : confirmRef}
      testId={testId}
      onKeyDown={(e) => {
        if (e.key !== "Enter" || e.shiftKey || e.isComposing) return;
        // Enter on the Cancel button cancels (the button's own click); anywhere else it confirms.
        if (e.target instanceof HTMLButtonElement && e.target !== confirmRef.current) return;
        e.preventDefault();
        onConfirm();
      }}
      actions={
        <>
          <Button ref={cancelRef} variant="secondary" onClick={onCancel}>
            {cancelLabel}
          </Button>
          <Button ref={confirmRef} variant={destructive ? "danger" : "primary"} onClick={onConfirm}>
            {confirmLabel}
          </Button>
        </>
      }
    />
  );
}

export interface SheetProps {
  open: boolean;
  title: ReactNode;
  description?: ReactNode;
  onClose: () => void;
  closeLabel: string;
  side?: "right" | "left";
  width?: number;
  children?: ReactNode;
  testId?: string;
}

/** A side panel over the page (settings, help, skills, the diagnostics log). */
export function Sheet({ open, title, description, onClose, closeLabel, side = "right", width = 480, children, testId }: SheetProps) {
  const titleId = useId();
  const descId = useId();
  if (!open) return null;
  return (
    <ModalFrame
      onClose={onClose}
      labelledBy={titleId}
      describedBy={description ? descId : undefined}
      role="dialog"
      className={`ui-sheet ui-sheet-${side}`}
      backdropClassName={`ui-backdrop ui-backdrop-${side}`}
      testId={testId}
      style={{ width: `min(${width}px, 100vw)` }}
    >
      <div className="ui-sheet-inner">
        <header className="ui-sheet-header">
          <div>
            <h2 id={titleId} className="ui-sheet-title">
              {title}
            </h2>
            {description && (
              <p id={descId} className="ui-sheet-description">
                {description}
              </p>
            )}
          </div>
          <IconButton label={closeLabel} icon="close" className="ui-sheet-close" onClick={onClose} />
        </header>
        <div className="ui-sheet-body">{children}</div>
      </div>
    </ModalFrame>
  );
}
