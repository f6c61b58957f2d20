// The page's blocking alerts, confirmations and toasts, asked for from anywhere (also from code
// outside React, such as the chat engine) and shown by one host mounted near the top of the page.
// They take the place of the web view's own alert and confirm boxes.
import { useRef, useSyncExternalStore } from "react";
import { useLocale } from "../i18n/LocaleProvider";
import { Button, IconButton } from "./Button";
import { ConfirmDialog, Dialog } from "./Dialog";
import { Notice, type NoticeTone } from "./Notice";

interface AlertRequest {
  kind: "alert";
  id: number;
  title: string;
  message: string;
  resolve: () => void;
}

interface ConfirmRequest {
  kind: "confirm";
  id: number;
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  destructive: boolean;
  resolve: (ok: boolean) => void;
}

type Request = AlertRequest | ConfirmRequest;

export interface Toast {
  id: number;
  text: string;
  tone: NoticeTone;
  title?: string;
}

/** How long a toast stays. */
export const TOAST_MS = 4000;

let nextId = 1;
let requests: readonly Request[] = [];
let toasts: readonly Toast[] = [];
const listeners = new Set<() => void>();

function emit(): void {
  for (const l of listeners) l();
}

function subscribe(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

function settle(id: number): void {
  requests = requests.filter((r) => r.id !== id);
  emit();
}

/** Shows a blocking alert with a title and a text; resolves when the user closes it. */
export function showAlert(title: string, message = ""): Promise<void> {
  return new Promise((resolve) => {
    requests = [...requests, { kind: "alert", id: nextId++, title, message, resolve }];
    emit();
  });
}

/** An alert given as one text: its first paragraph is the title, the rest the message. */
export function showAlertText(text: string): Promise<void> {
  const cut = text.indexOf("\n\n");
  return cut < 0 ? showAlert(text) : showAlert(text.slice(0, cut), text.slice(cut + 2));
}

/** Asks a question; resolves true for the confirm button, false for cancel, Escape or a click outside. */
export function askConfirm(options: { title: string; message: string; confirmLabel?: string; cancelLabel?: string; destructive?: boolean }): Promise<boolean> {
  return new Promise((resolve) => {
    requests = [...requests, { kind: "confirm", id: nextId++, destructive: false, ...options, resolve }];
    emit();
  });
}

/** A short confirmation that goes away by itself. */
export function showToast(text: string, tone: NoticeTone = "success", title?: string): void {
  const id = nextId++;
  toasts = [...toasts, { id, text, tone, ...(title ? { title } : {}) }];
  emit();
  setTimeout(() => dismissToast(id), TOAST_MS);
}

export function dismissToast(id: number): void {
  if (!toasts.some((t) => t.id === id)) return;
  toasts = toasts.filter((t) => t.id !== id);
  emit();
}

/** Drops every pending request and toast (tests). */
export function resetOverlays(): void {
  for (const r of requests) {
    if (r.kind === "alert") r.resolve();
    else r.resolve(false);
  }
  requests = [];
  toasts = [];
  emit();
}

function AlertBox({ request }: { request: AlertRequest }) {
  const { t } = useLocale();
  const ok = useRef<HTMLButtonElement | null>(null);
  const close = () => {
    settle(request.id);
    request.resolve();
  };
  return (
    <Dialog
      open
      role="alertdialog"
      title={request.title}
      onClose={close}
      initialFocus={ok}
      testId="alert-dialog"
      actions={
        <Button ref={ok} variant="primary" onClick={close}>
          {t("common.confirm")}
        </Button>
      }
    >
      {request.message && (
        <Notice tone="error">
          <p className="ui-preserve-lines">{request.message}</p>
        </Notice>
      )}
    </Dialog>
  );
}

function ConfirmBox({ request }: { request: ConfirmRequest }) {
  const { t } = useLocale();
  const answer = (ok: boolean) => {
    settle(request.id);
    request.resolve(ok);
  };
  return (
    <ConfirmDialog
      open
      title={request.title}
      message={<p className="ui-preserve-lines">{request.message}</p>}
      confirmLabel={request.confirmLabel ?? t("common.confirm")}
      cancelLabel={request.cancelLabel ?? t("common.cancel")}
      destructive={request.destructive}
      onConfirm={() => answer(true)}
      onCancel={() => answer(false)}
      testId="confirm-dialog"
    />
  );
}

function ToastItem({ toast }: { toast: Toast }) {
  const { t } = useLocale();
  return (
    <div className={`ui-toast ui-toast-${toast.tone}`}>
      <span>
        {toast.title && <strong className="ui-toast-title">{toast.title}</strong>}
        {toast.title && " "}
        {toast.text}
      </span>
      <IconButton label={t("common.close")} icon="close" size="sm" onClick={() => dismissToast(toast.id)} />
    </div>
  );
}

/** Shows the oldest pending alert or question, and the toasts. Mount once, inside the locale. */
export function OverlayHost() {
  const pending = useSyncExternalStore(subscribe, () => requests);
  const shown = useSyncExternalStore(subscribe, () => toasts);
  const head = pending[0];
  return (
    <>
      {head?.kind === "alert" && <AlertBox key={head.id} request={head} />}
      {head?.kind === "confirm" && <ConfirmBox key={head.id} request={head} />}
      <div className="ui-toast-region" aria-live="polite" role="status">
        {shown.map((toast) => (
          <ToastItem key={toast.id} toast={toast} />
        ))}
      </div>
    </>
  );
}
