// Signed trust documents: the detached-signature text, the Ed25519 check with the web view's
// own cryptography, and the fetch of a document from the maker's website, GitHub or the
// program's embedded files.
import { isExternalHttpUrl, openExternalUrl } from "../bridge/externalLinks";
import { decodeBase64Flexible, hexOrNull } from "./bytes";
import { trustPorts } from "./ports";

/** Removes all whitespace, then requires an even number of hex digits; throws "ed25519_bad_hex". */
export function hexToBytes(text: string): Uint8Array {
  const bytes = hexOrNull(text.replace(/\s+/g, ""));
  if (!bytes) throw new Error("ed25519_bad_hex");
  return bytes;
}

/** The signature's 128 hex digits in lower case, or null (no signature, not a bad one). */
export function parseDetachedSignatureText(text: string): string | null {
  const t = text.trim();
  return /^[0-9a-fA-F]{128}$/.test(t) ? t.toLowerCase() : null;
}

/** Ed25519 over the exact bytes with the web view's cryptography; any failure is false. */
export async function verifyDetachedEd25519(doc: Uint8Array, signatureHex: string, keyHex: string): Promise<boolean> {
  try {
    const sig = hexToBytes(signatureHex);
    const key = hexToBytes(keyHex);
    if (sig.length !== 64 || key.length !== 32) return false;
    const subtle = trustPorts().subtle();
    if (!subtle) return false;
    const k = await subtle.importKey("raw", key as BufferSource, { name: "Ed25519" }, false, ["verify"]);
    return await subtle.verify({ name: "Ed25519" }, k, sig as BufferSource, doc as BufferSource);
  } catch {
    return false;
  }
}

export interface FetchedDocument {
  ok: boolean;
  status: number;
  bytes: Uint8Array;
}

/**
 * Whether a URL is on the page's own origin ("/..." or the origin followed by "/"). "//host/..."
 * (and "/\host/...", which a URL parser reads the same way) names another host.
 */
export function isSameOrigin(url: string): boolean {
  if (url.startsWith("/")) return url[1] !== "/" && url[1] !== "\\";
  const origin = trustPorts().origin();
  return origin !== "" && origin !== "null" && url.startsWith(`${origin}/`);
}

/**
 * One trust document. Inside the desktop program a URL of another origin goes through the
 * native guarded GET (`maxBytes`, `timeoutMs`); a same-origin URL (the embedded copy) is fetched
 * by the web view and counts as ok on a 2xx status or on status 0 with a body.
 */
export async function fetchTrustDocument(url: string, accept: string, limits: { maxBytes: number; timeoutMs: number }): Promise<FetchedDocument> {
  const ports = trustPorts();
  if (ports.isDesktop() && !isSameOrigin(url)) {
    const got = (await ports.invoke("vrim_client_http_get", {
      req: { url, maxBytes: limits.maxBytes, timeoutMs: limits.timeoutMs },
    })) as { status: number; bodyBase64?: string | null };
    const bytes = decodeBase64Flexible(got.bodyBase64 ?? "") ?? new Uint8Array();
    return { ok: got.status >= 200 && got.status <= 299, status: got.status, bytes };
  }
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), limits.timeoutMs);
  try {
    const res = await ports.fetch(url, { headers: { Accept: accept }, cache: "no-store", signal: ctrl.signal });
    const bytes = new Uint8Array(await res.arrayBuffer());
    const ok = (res.status >= 200 && res.status <= 299) || (res.status === 0 && bytes.length > 0);
    return { ok, status: res.status, bytes };
  } finally {
    clearTimeout(timer);
  }
}

/** Parses a document's bytes as UTF-8 JSON (the parser's error passes on). */
export function parseJsonBytes(bytes: Uint8Array): unknown {
  return JSON.parse(new TextDecoder().decode(bytes));
}

/**
 * A link taken from fetched data (a manifest's or release's address) when it is http(s), else
 * null: such links are kept in trust records and shown only in this form.
 */
export function trustLink(text: unknown): string | null {
  const t = typeof text === "string" ? text.trim() : "";
  return isExternalHttpUrl(t) ? t : null;
}

/** Opens a trust link through the program's link opener (nothing for other schemes). */
export function openTrustLink(text: unknown): Promise<void> {
  const url = trustLink(text);
  return url ? openExternalUrl(url) : Promise.resolve();
}
