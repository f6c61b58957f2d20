// Calls into the native side of the desktop program: commands, per-call event channels,
// window events and the shell's built-in operations.
import { shellInternals } from "./internals";

export { isDesktopRuntime } from "./runtime";
export { hasShellInternals } from "./internals";

/** Rejection text when the page is not running inside the desktop program. */
export const BRIDGE_UNAVAILABLE = "desktop bridge unavailable";

/**
 * Runs a native command. Resolves with the command's JSON result; rejects with the command's
 * error value, which for the program's commands is a plain text.
 */
export function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  options?: Record<string, unknown>,
): Promise<T> {
  const internals = shellInternals();
  if (!internals) return Promise.reject(BRIDGE_UNAVAILABLE);
  try {
    return internals.invoke(cmd, args, options) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** A rejection turned into text: an error's message, otherwise the value itself as text. */
export function bridgeErrorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  if (err === undefined) return "undefined";
  try {
    const json = JSON.stringify(err);
    if (typeof json === "string") return json;
  } catch {
    /* fall through */
  }
  return String(err);
}

type ChannelPayload = { index: number; message?: unknown; end?: boolean };

/**
 * Receives the events of one native call, in the order the native side sent them. Pass it as a
 * command argument (for example `onEvent`); its JSON form is "__CHANNEL__:" + its number.
 */
export class Channel<T = unknown> {
  readonly id: number;
  #handler: (message: T) => void;
  #next = 0;
  #pending = new Map<number, T>();
  #endAt: number | undefined;
  #closed = false;

  constructor(onmessage?: (message: T) => void) {
    this.#handler = onmessage ?? (() => {});
    const internals = shellInternals();
    if (!internals) throw new Error(BRIDGE_UNAVAILABLE);
    this.id = internals.transformCallback((payload: ChannelPayload) => this.#receive(payload));
  }

  get onmessage(): (message: T) => void {
    return this.#handler;
  }

  set onmessage(handler: (message: T) => void) {
    this.#handler = handler;
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }

  #receive(payload: ChannelPayload): void {
    if (this.#closed || payload === null || typeof payload !== "object") return;
    const index = payload.index;
    if (typeof index !== "number" || !Number.isInteger(index) || index < this.#next) return;
    if (payload.end === true) {
      this.#endAt = index;
    } else if (index === this.#next) {
      this.#deliver(payload.message as T);
      while (this.#pending.has(this.#next)) {
        const m = this.#pending.get(this.#next) as T;
        this.#pending.delete(this.#next);
        this.#deliver(m);
      }
    } else if (!this.#pending.has(index)) {
      this.#pending.set(index, payload.message as T);
    }
    if (this.#endAt !== undefined && this.#next >= this.#endAt) this.#close();
  }

  #deliver(message: T): void {
    this.#next += 1;
    try {
      this.#handler(message);
    } catch (e) {
      // A failing handler must not stop later events of the same call.
      setTimeout(() => {
        throw e;
      }, 0);
    }
  }

  #close(): void {
    this.#closed = true;
    this.#pending.clear();
    shellInternals()?.unregisterCallback(this.id);
  }
}

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

/** Listens to a window event of the shell; resolves with the function that stops listening. */
export async function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<() => Promise<void>> {
  const internals = shellInternals();
  if (!internals) throw BRIDGE_UNAVAILABLE;
  const callbackId = internals.transformCallback(handler);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: callbackId });
  } catch (e) {
    internals.unregisterCallback(callbackId);
    throw e;
  }
  let stopped = false;
  return async () => {
    if (stopped) return;
    stopped = true;
    internals.unregisterCallback(callbackId);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}
