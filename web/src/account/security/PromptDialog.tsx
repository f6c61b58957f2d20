// A one-field question in a modal dialog (the account password before a destructive action).
import { useRef, useState } from "react";
import { Button, Dialog, TextField } from "../../ui";

export interface PromptOptions {
  title?: string;
  message: string;
  confirmLabel: string;
  cancelLabel: string;
  inputType?: string;
}

interface Open extends PromptOptions {
  resolve: (v: string | undefined) => void;
}

export function usePrompt() {
  const [open, setOpen] = useState<Open | null>(null);
  const ask = (o: PromptOptions) =>
    new Promise<string | undefined>((resolve) => {
      open?.resolve(undefined);
      setOpen({ ...o, resolve });
    });
  const answer = (v: string | undefined) => {
    open?.resolve(v);
    setOpen(null);
  };
  return { open, ask, answer };
}

export function PromptDialog({ state }: { state: ReturnType<typeof usePrompt> }) {
  const [value, setValue] = useState("");
  const input = useRef<HTMLInputElement>(null);
  const o = state.open;
  const done = (v: string | undefined) => {
    setValue("");
    state.answer(v);
  };
  return (
    <Dialog
      open={o !== null}
      role="alertdialog"
      title={o?.title ?? "Velmora"}
      onClose={() => done(undefined)}
      initialFocus={input}
      testId="prompt-dialog"
      actions={
        <>
          <Button onClick={() => done(undefined)}>{o?.cancelLabel}</Button>
          <Button variant="primary" onClick={() => done(value.trim() !== "" ? value : undefined)}>
            {o?.confirmLabel}
          </Button>
        </>
      }
    >
      <TextField
        ref={input}
        label={o?.message ?? ""}
        type={o?.inputType ?? "password"}
        autoComplete={(o?.inputType ?? "password") === "password" ? "current-password" : "off"}
        value={value}
        onChange={(e) => setValue(e.target.value)}
      />
    </Dialog>
  );
}
