// A web page's text for the shared-context preview, through the program's guarded GET (public
// hosts only, size and time limits), its markup reduced to readable text.
import { invoke } from "../../bridge/desktopBridge";
import type { FetchedPage } from "./SharedContextDialog";

const MAX_BYTES = 2 * 1024 * 1024;
const TIMEOUT_MS = 20_000;

/** The readable text of an HTML (or plain) body. */
export function pageText(body: string, contentLooksHtml: boolean): string {
  if (!contentLooksHtml) return body.trim();
  const doc = new DOMParser().parseFromString(body, "text/html");
  for (const el of Array.from(doc.querySelectorAll("script, style, noscript, template"))) el.remove();
  return (doc.body?.textContent ?? "").replace(/[ \t]+/g, " ").replace(/\s*\n\s*/g, "\n").trim();
}

export async function fetchPageText(url: string): Promise<FetchedPage> {
  let got: { status: number; bodyBase64?: string | null };
  try {
    got = await invoke<{ status: number; bodyBase64?: string | null }>("vrim_client_http_get", { req: { url, maxBytes: MAX_BYTES, timeoutMs: TIMEOUT_MS } });
  } catch (e) {
    return { text: "", error: e instanceof Error ? e.message : String(e) };
  }
  if (got.status < 200 || got.status > 299) return { text: "", error: `HTTP ${got.status}` };
  const bytes = Uint8Array.from(atob(got.bodyBase64 ?? ""), (c) => c.charCodeAt(0));
  const body = new TextDecoder().decode(bytes);
  return { text: pageText(body, /<html|<body|<p[\s>]/i.test(body)) };
}
