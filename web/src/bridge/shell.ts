// The shell's built-in operations that the interface uses. Callers load this module on first
// use (`await import("./shell")`), so pages that never need them never load it.
import { Channel, invoke, listen } from "./desktopBridge";

export async function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

/** An update offered by the feed, with the resource number the other updater operations take. */
export interface OfferedUpdate {
  rid: number;
  version: string;
  date?: string | null;
  body?: string | null;
  currentVersion?: string;
}

export type UpdateDownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

/** Nothing when no update is offered. */
export async function checkForUpdate(): Promise<OfferedUpdate | null> {
  const r = await invoke<OfferedUpdate | null>("plugin:updater|check");
  return r && typeof r === "object" ? r : null;
}

export async function downloadAndInstallUpdate(
  rid: number,
  onEvent: (e: UpdateDownloadEvent) => void,
): Promise<void> {
  const channel = new Channel<UpdateDownloadEvent>(onEvent);
  await invoke("plugin:updater|download_and_install", { rid, onEvent: channel });
}

export async function releaseResource(rid: number): Promise<void> {
  await invoke("plugin:resources|close", { rid });
}

export async function restartProgram(): Promise<void> {
  await invoke("plugin:process|restart");
}

/** Hands an address to the shell's link service (http(s) and mailto). */
export async function openWithLinkService(path: string): Promise<void> {
  await invoke("plugin:shell|open", { path });
}

export type WindowDragEvent =
  | { type: "enter"; paths: string[]; position: { x: number; y: number } }
  | { type: "over"; position: { x: number; y: number } }
  | { type: "drop"; paths: string[]; position: { x: number; y: number } }
  | { type: "leave" };

const DRAG_EVENTS = {
  enter: "velmora://drag-enter",
  over: "velmora://drag-over",
  drop: "velmora://drag-drop",
  leave: "velmora://drag-leave",
} as const;

interface DragPayload {
  paths?: unknown;
  position?: { x: number; y: number };
}

function pathsOf(p: DragPayload | null | undefined): string[] {
  return Array.isArray(p?.paths) ? p.paths.filter((x): x is string => typeof x === "string") : [];
}

/** Listens to drag-and-drop on the window; resolves with the function that stops listening. */
export async function onWindowDragDrop(handler: (e: WindowDragEvent) => void): Promise<() => Promise<void>> {
  const stops: Array<() => Promise<void>> = [];
  const stopAll = async () => {
    await Promise.allSettled(stops.map((s) => s()));
  };
  try {
    stops.push(
      await listen<DragPayload>(DRAG_EVENTS.enter, (e) =>
        handler({ type: "enter", paths: pathsOf(e.payload), position: e.payload?.position ?? { x: 0, y: 0 } }),
      ),
    );
    stops.push(
      await listen<DragPayload>(DRAG_EVENTS.over, (e) =>
        handler({ type: "over", position: e.payload?.position ?? { x: 0, y: 0 } }),
      ),
    );
    stops.push(
      await listen<DragPayload>(DRAG_EVENTS.drop, (e) =>
        handler({ type: "drop", paths: pathsOf(e.payload), position: e.payload?.position ?? { x: 0, y: 0 } }),
      ),
    );
    stops.push(await listen<null>(DRAG_EVENTS.leave, () => handler({ type: "leave" })));
  } catch (e) {
    await stopAll();
    throw e;
  }
  return stopAll;
}

/** The event that tells the shell the interface's language (its own texts, the context menu's, follow it). */
export const INTERFACE_LANGUAGE_EVENT = "interface-language";

export async function tellInterfaceLanguage(locale: string): Promise<void> {
  await invoke("plugin:event|emit", { event: INTERFACE_LANGUAGE_EVENT, payload: locale });
}
