// A small stand-in for the desktop shell's injected bridge object, for tests.
import type { ShellInternals } from "../bridge/internals";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  internals: ShellInternals;
  /** Every command call, in order. */
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  /** Handlers by command name; a handler may return a value, a promise, or throw a text to reject. */
  handlers: Map<string, CommandHandler>;
  callbacks: Map<number, (payload: unknown) => void>;
  on(cmd: string, handler: CommandHandler): void;
  /** Calls the callback registered under the given id. */
  fire(id: number, payload: unknown): void;
  /** Sends a window event to every listener of that event name. */
  emit(event: string, payload: unknown): void;
  listeners(event: string): number;
  uninstall(): void;
}

export function installFakeShell(opts: { marker?: boolean } = {}): FakeShell {
  let nextId = 1;
  let nextEvent = 100;
  const calls: FakeShell["calls"] = [];
  const handlers = new Map<string, CommandHandler>();
  const callbacks = new Map<number, (payload: unknown) => void>();
  const eventListeners = new Map<number, { event: string; handler: number }>();

  handlers.set("plugin:event|listen", (args) => {
    const id = nextEvent++;
    eventListeners.set(id, { event: String(args.event), handler: Number(args.handler) });
    return id;
  });
  handlers.set("plugin:event|unlisten", (args) => {
    eventListeners.delete(Number(args.eventId));
    return null;
  });

  const internals: ShellInternals = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      const h = handlers.get(cmd);
      if (!h) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(h(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    transformCallback(cb) {
      const id = nextId++;
      callbacks.set(id, cb);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    metadata: { currentWindow: { label: "main" }, currentWebview: { label: "main", windowLabel: "main" } },
  };

  Object.defineProperty(window, "__VELMORA_INTERNALS__", { value: internals, configurable: true });
  if (opts.marker !== false) Object.defineProperty(window, "__VELMORA_DESKTOP__", { value: true, configurable: true });

  return {
    internals,
    calls,
    handlers,
    callbacks,
    on(cmd, handler) {
      handlers.set(cmd, handler);
    },
    fire(id, payload) {
      callbacks.get(id)?.(payload);
    },
    emit(event, payload) {
      for (const [id, l] of eventListeners) {
        if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
      }
    },
    listeners(event) {
      return [...eventListeners.values()].filter((l) => l.event === event).length;
    },
    uninstall() {
      delete (window as { __VELMORA_INTERNALS__?: unknown }).__VELMORA_INTERNALS__;
      delete (window as { __VELMORA_DESKTOP__?: unknown }).__VELMORA_DESKTOP__;
    },
  };
}
