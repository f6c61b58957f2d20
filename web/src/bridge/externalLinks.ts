// Opening http(s) links outside the program: the native opener first, the shell's link service
// when that fails.
import { invoke } from "./desktopBridge";
import { isDesktopRuntime } from "./runtime";

export function isExternalHttpUrl(text: string | null | undefined): boolean {
  const t = (text ?? "").trim();
  if (!/^https?:\/\//i.test(t)) return false;
  try {
    const url = new URL(t);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

const LINK_BASE = "https://link.invalid/";

/** The trimmed text when it is (or resolves to) an http(s) address, else nothing. */
export function linkableUrl(text: string | null | undefined): string | null {
  const t = (text ?? "").trim();
  if (t === "") return null;
  try {
    const url = new URL(t, LINK_BASE);
    return url.protocol === "http:" || url.protocol === "https:" ? t : null;
  } catch {
    return null;
  }
}

export async function openExternalUrl(text: string | null | undefined): Promise<void> {
  const url = (text ?? "").trim();
  if (!isExternalHttpUrl(url)) return;
  if (!isDesktopRuntime()) return;
  try {
    await invoke("desktop_open_external_http_url", { url });
    return;
  } catch {
    /* fall back to the shell's link service */
  }
  const shell = await import("./shell");
  await shell.openWithLinkService(url);
}
