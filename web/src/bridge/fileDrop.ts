// Files dropped on the desktop window: which paths are accepted, and reading them into picks.
import { useEffect, useRef } from "react";
import { invoke } from "./desktopBridge";
import { isDesktopRuntime } from "./runtime";
import type { WindowDragEvent } from "./shell";

export const ACCEPTED_ATTACHMENT_EXTENSIONS: readonly string[] = [
  ".pdf", ".doc", ".docx", ".txt", ".md", ".markdown", ".json", ".csv",
  ".png", ".jpg", ".jpeg", ".webp", ".gif",
];

/** A dropped path is accepted by its file name alone (last part after "/" or "\"). */
export function isAcceptedDroppedPath(path: string): boolean {
  const parts = path.split(/[/\\]/);
  const name = parts[parts.length - 1] ?? "";
  if (name === "") return false;
  const dot = name.lastIndexOf(".");
  if (dot < 0) return false;
  return ACCEPTED_ATTACHMENT_EXTENSIONS.includes(name.slice(dot).toLowerCase());
}

export interface PickedVaultFileDto {
  fileName: string;
  bytesBase64: string;
  declaredMime?: string;
}

export interface VaultPick {
  fileName: string;
  bytes: Uint8Array;
  declaredMime?: string;
}

export function base64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i += 1) out[i] = bin.charCodeAt(i);
  return out;
}

/** Reads the accepted paths into picks; nothing is sent when no path is accepted. */
export async function picksFromDroppedPaths(paths: readonly string[]): Promise<VaultPick[]> {
  const accepted = paths.filter(isAcceptedDroppedPath);
  if (accepted.length === 0) return [];
  const dtos = await invoke<PickedVaultFileDto[]>("desktop_vault_picks_from_paths", { paths: accepted });
  return (Array.isArray(dtos) ? dtos : []).map((d) => ({
    fileName: d.fileName,
    bytes: base64ToBytes(d.bytesBase64),
    ...(typeof d.declaredMime === "string" ? { declaredMime: d.declaredMime } : {}),
  }));
}

export interface WindowFileDropOptions {
  enabled: boolean;
  /** Turns the drop highlight on or off. */
  onHighlight: (on: boolean) => void;
  /** Receives the accepted dropped paths (read them with `picksFromDroppedPaths`). */
  onDropPaths: (paths: string[]) => void;
}

/** Subscribes to the window's drag-and-drop while enabled and on the desktop. */
export function useWindowFileDrop({ enabled, onHighlight, onDropPaths }: WindowFileDropOptions): void {
  const callbacks = useRef({ onHighlight, onDropPaths });
  callbacks.current = { onHighlight, onDropPaths };

  useEffect(() => {
    if (!enabled || !isDesktopRuntime()) return;
    let cancelled = false;
    let stop: (() => Promise<void>) | undefined;
    const handle = (e: WindowDragEvent) => {
      if (cancelled) return;
      switch (e.type) {
        case "enter":
          if (e.paths.some(isAcceptedDroppedPath)) callbacks.current.onHighlight(true);
          break;
        case "over":
          break;
        case "leave":
          callbacks.current.onHighlight(false);
          break;
        case "drop": {
          callbacks.current.onHighlight(false);
          const kept = e.paths.filter(isAcceptedDroppedPath);
          if (kept.length > 0) callbacks.current.onDropPaths(kept);
          break;
        }
      }
    };
    void import("./shell")
      .then((shell) => shell.onWindowDragDrop(handle))
      .then((s) => {
        if (cancelled) void s().catch(() => {});
        else stop = s;
      })
      .catch(() => {
        /* no drop support without the shell's events */
      });
    return () => {
      cancelled = true;
      callbacks.current.onHighlight(false);
      if (stop) void stop().catch(() => {});
    };
  }, [enabled]);
}
