// Fetching web pages for the assistant on the user's device: the public-URL rule, one fetch with
// its limits and the gateway fallback, HTML to text, the links a user writes into a message and
// the "# Linked documents (client fetch)" block made of them.
import { isLocalOrPrivateHost } from "../net/hosts";
import { abortError, decodeUtf8, gatewayFacts, gatewayRoot, isAbortError, searchHttp, SearchTransportError } from "./http";
import { previewText, shortenText } from "./text";
import { detectLinks, type DetectedLink } from "./links";

export type FetchErrorCode = string;

export interface FetchResult {
  url: string;
  fileName: string;
  contentType: string;
  bytes?: Uint8Array;
  plainText?: string;
  error?: FetchErrorCode;
}

export interface FetchOptions {
  signal?: AbortSignal;
  allowPrivateFetch?: boolean;
  maxBytes?: number;
  timeoutMs?: number;
  maxPlainTextChars?: number;
}

export const DEFAULT_FETCH_MAX_BYTES = 8_388_608;
export const DEFAULT_FETCH_TIMEOUT_MS = 15_000;
export const DEFAULT_FETCH_TEXT_CHARS = 24_000;

/** Whether a URL may be fetched: http(s), no credentials, port 80/443, and a public host unless private fetch is allowed. */
export function isPublicFetchUrl(url: string, allowPrivate: boolean): boolean {
  let u: URL;
  try {
    u = new URL(url.trim());
  } catch {
    return false;
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return false;
  if (u.username || u.password) return false;
  if (u.port !== "" && u.port !== "80" && u.port !== "443") return false;
  if (allowPrivate) return true;
  const host = u.hostname.toLowerCase().replace(/^\[|\]$/g, "");
  if (!host || host.endsWith(".internal")) return false;
  return !isLocalOrPrivateHost(host);
}

export function htmlToText(html: string, limit: number = DEFAULT_FETCH_TEXT_CHARS): string {
  const text = html
    .replace(/<!--[\s\S]*?-->/g, " ")
    .replace(/<(script|style|noscript)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, " ")
    .replace(/<[^>]*>/g, " ")
    .replace(/&nbsp;/gi, " ")
    .replace(/&amp;/gi, "&")
    .replace(/&lt;/gi, "<")
    .replace(/&gt;/gi, ">")
    .replace(/&quot;/gi, '"')
    .replace(/&#39;/gi, "'")
    .replace(/\s+/g, " ")
    .trim();
  return text.length > limit ? `${text.slice(0, Math.max(0, limit - 1))}…` : text;
}

function fileNameOf(url: string): string {
  try {
    const seg = new URL(url).pathname.split("/").filter(Boolean).pop() ?? "";
    return seg ? decodeURIComponent(seg) : "fetched";
  } catch {
    return "fetched";
  }
}

function cut(text: string, limit: number): string {
  return text.length > limit ? text.slice(0, limit) : text;
}

/** Turns fetched bytes into text where they are text. */
function convert(url: string, contentType: string, bytes: Uint8Array, limit: number): FetchResult {
  const type = contentType.toLowerCase();
  const base: FetchResult = { url, fileName: fileNameOf(url), contentType };
  if (type.includes("text/html") || type.includes("application/xhtml")) return { ...base, plainText: htmlToText(decodeUtf8(bytes), limit) };
  if (type.startsWith("text/")) return { ...base, plainText: cut(decodeUtf8(bytes), limit) };
  const text = decodeUtf8(bytes);
  if (/^\s*</.test(text)) return { ...base, contentType: contentType || "text/html", plainText: htmlToText(text, limit) };
  return { ...base, bytes };
}

const KEPT = new Set(["url_not_allowed", "response_too_large", "redirect_blocked", "timeout"]);

async function gatewayFetch(url: string, limit: number, signal?: AbortSignal): Promise<FetchResult> {
  const g = gatewayFacts();
  const base: FetchResult = { url, fileName: fileNameOf(url), contentType: "" };
  const root = gatewayRoot();
  const headers: Record<string, string> = { "Content-Type": "application/json", "Cache-Control": "no-store" };
  const token = g.accessToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  let res;
  try {
    res = await searchHttp().post({ url: `${root}/api/tools/fetch-url`, headers, body: JSON.stringify({ url }), ...(signal ? { signal } : {}) });
  } catch (err) {
    if (isAbortError(err)) throw err;
    return { ...base, error: "gateway_fetch_failed" };
  }
  let j: Record<string, unknown> = {};
  try {
    j = JSON.parse(res.body) as Record<string, unknown>;
  } catch {
    j = {};
  }
  const ok = res.status >= 200 && res.status <= 299 && j.ok !== false;
  if (!ok) {
    const code = typeof j.error === "string" ? j.error : res.status === 401 ? "unauthorized" : "";
    const kept = ["url_not_allowed", "response_too_large", "unauthorized"].includes(code) || /^http_\d+$/.test(code);
    return { ...base, error: kept ? code : "gateway_fetch_failed" };
  }
  const out: FetchResult = { ...base, contentType: typeof j.contentType === "string" ? j.contentType : "" };
  if (typeof j.fileName === "string" && j.fileName) out.fileName = j.fileName;
  if (typeof j.text === "string" && j.text) return { ...out, plainText: cut(j.text, limit) };
  if (typeof j.bytesBase64 === "string" && j.bytesBase64) {
    const bin = atob(j.bytesBase64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return { ...out, bytes };
  }
  return { ...out, error: "empty_content" };
}

/** Fetches one URL on the device; never throws for network problems (a cancel passes as an abort). */
export async function fetchUrlContent(url: string, options: FetchOptions = {}): Promise<FetchResult> {
  const allowPrivate = options.allowPrivateFetch === true;
  const limit = options.maxPlainTextChars ?? DEFAULT_FETCH_TEXT_CHARS;
  const base: FetchResult = { url, fileName: fileNameOf(url), contentType: "" };
  if (!isPublicFetchUrl(url, allowPrivate)) return { ...base, error: "url_not_allowed" };
  if (options.signal?.aborted) throw abortError();
  let failure: { code: string; status?: number };
  try {
    const res = await searchHttp().get({
      url,
      maxBytes: options.maxBytes ?? DEFAULT_FETCH_MAX_BYTES,
      timeoutMs: options.timeoutMs ?? DEFAULT_FETCH_TIMEOUT_MS,
      allowPrivate,
      ...(options.signal ? { signal: options.signal } : {}),
    });
    if (res.status >= 200 && res.status <= 299) {
      const type = (res.contentType ?? "").split(";")[0]!.trim();
      return convert(url, type, res.bytes, limit);
    }
    failure = { code: "http_error", status: res.status };
  } catch (err) {
    // Stop cancels the fetch: it is passed on as an abort and never falls back to the gateway.
    if (isAbortError(err) || options.signal?.aborted) throw abortError();
    const text = err instanceof SearchTransportError ? err.detail : err instanceof Error ? err.message : String(err);
    failure = { code: KEPT.has(text) ? text : "network_failed" };
  }
  const g = gatewayFacts();
  if (["network_failed", "http_error", "timeout", "redirect_blocked"].includes(failure.code) && g.hostedActive() && g.accessToken() && isPublicFetchUrl(url, false) && gatewayRoot()) {
    return gatewayFetch(url, limit, options.signal);
  }
  const code =
    failure.code === "http_error"
      ? failure.status
        ? `http_${failure.status}`
        : "direct_fetch_failed"
      : failure.code === "network_failed"
        ? "device_blocked"
        : KEPT.has(failure.code)
          ? failure.code
          : "direct_fetch_failed";
  return { ...base, error: code };
}

// ---------------------------------------------------------------------------------------------
// Links in a message

export { detectLinks, type DetectedLink };

// ---------------------------------------------------------------------------------------------
// Extraction records and the block

export type LinkSupport = "html" | "text" | "structured" | "document" | "image" | "unsupported";

export interface ExtractionRecord {
  url: string;
  fileName: string;
  support: LinkSupport;
  plainText?: string;
  warnings: string[];
  error?: string;
  /** The fetched bytes, for document extraction. */
  bytes?: Uint8Array;
  contentType?: string;
  manifest?: LinkManifest;
  extractedText?: string;
  /** The chunk index's excerpts for the user's text (set only when the document has chunks). */
  excerpts?: string[];
  visionImages?: LinkVisionImage[];
}

/** The parts of a document's ingest manifest the block shows. */
export interface LinkManifest {
  fileName: string;
  modality: string;
  defaultRetrieval: string;
  blocks: ReadonlyArray<{
    page?: number;
    visionAssetId?: string;
    visionMeta?: { source: string; page?: number; pictureIndex?: number; label?: string; altText?: string; anchorText?: string };
  }>;
  warnings: readonly string[];
  extractedTextPreview?: string;
}

/** Document extraction of a fetched file (the attachments' extractor, handed in by the caller). */
export type LinkDocumentExtractor = (input: {
  fileId: string;
  fileName: string;
  bytes: Uint8Array;
  contentType: string | null;
  userText: string;
}) => Promise<{ manifest: LinkManifest; extractedText: string; excerpts: string[] | null; visionImages?: LinkVisionImage[] }>;

/** A picture of a fetched document, prepared for a vision model. */
export interface LinkVisionImage {
  data: string;
  mime: string;
}

/** At most this many pictures of fetched documents go with a message. */
export const MAX_LINK_VISION_IMAGES = 4;

/** "url-" and the hexadecimal of the URL's 32-bit string hash. */
export function linkFileId(url: string): string {
  let h = 0;
  for (let i = 0; i < url.length; i++) h = (Math.imul(h, 31) + url.charCodeAt(i)) >>> 0;
  return `url-${h.toString(16)}`;
}

const LINK_PREVIEW_CHARS = 4_000;

async function extractLinkedBytes(rec: ExtractionRecord, extract: LinkDocumentExtractor, userText: string): Promise<ExtractionRecord> {
  if (!rec.bytes) return rec;
  try {
    const out = await extract({ fileId: linkFileId(rec.url), fileName: rec.fileName, bytes: rec.bytes, contentType: rec.contentType || null, userText });
    return {
      ...rec,
      manifest: out.manifest,
      extractedText: out.extractedText,
      ...(out.excerpts ? { excerpts: out.excerpts } : {}),
      ...(out.visionImages?.length ? { visionImages: out.visionImages } : {}),
      warnings: [...rec.warnings, ...out.manifest.warnings],
    };
  } catch {
    // A file the extractor cannot read (damaged, or past the decompression budget) has no text.
    return { ...rec, warnings: [...rec.warnings, "extract_failed"] };
  }
}

function visionAssetLines(manifest: LinkManifest): string[] {
  const lines: string[] = [];
  let n = 0;
  for (const b of manifest.blocks) {
    if (b.visionAssetId === undefined) continue;
    n++;
    const m = b.visionMeta;
    if (!m) {
      if (b.page !== undefined) lines.push(`- page ${b.page}`);
      continue;
    }
    const parts = [`picture ${n}`];
    if (m.page !== undefined) parts.push(`page ${m.page}`);
    if (m.pictureIndex !== undefined) parts.push(`#${m.pictureIndex}`);
    if (m.label) parts.push(`title: ${m.label}`);
    if (m.altText && m.altText !== m.label) parts.push(`alt: ${m.altText}`);
    parts.push(`source: ${m.source}`);
    if (m.anchorText) parts.push(`nearby text: "${m.anchorText.slice(0, 200)}"`);
    lines.push(`- ${parts.join(" · ")}`);
  }
  return lines;
}

function manifestLines(r: ExtractionRecord, manifest: LinkManifest): string[] {
  const lines = [`_source: ${r.fileName} · modality: ${manifest.modality} · retrieval: ${manifest.defaultRetrieval}_`, ""];
  if (manifest.defaultRetrieval === "vision" || manifest.modality === "image") lines.push("_Image bytes may be attached for vision models._", "");
  const assets = visionAssetLines(manifest);
  if (assets.length > 0) lines.push("### Vision assets", "", ...assets, "");
  if (r.excerpts) {
    lines.push("### Relevant excerpts", "");
    for (const e of r.excerpts) lines.push(e, "");
  } else lines.push("### Preview", "", (r.extractedText || manifest.extractedTextPreview || "").slice(0, LINK_PREVIEW_CHARS), "");
  if (r.warnings.length > 0) lines.push(`_warnings: ${r.warnings.slice(0, 5).join(", ")}_`, "");
  return lines;
}

export interface UrlFetchStatus {
  url: string;
  displayUrl: string;
  status: "pending" | "fetching" | "ok" | "failed";
  error?: string;
  charCount?: number;
}

type Kind = "page" | "pdf" | "docx" | "image" | "text" | "structured" | "video" | "presentation";

function kindOf(contentType: string, url: string): Kind {
  const t = contentType.toLowerCase();
  if (t) {
    if (t.includes("text/html")) return "page";
    if (t === "application/pdf") return "pdf";
    if (t.includes("wordprocessingml") || t === "application/msword") return "docx";
    if (t.startsWith("image/")) return "image";
    if (t.startsWith("text/")) return "text";
    if (t === "application/json" || t === "application/csv") return "structured";
    if (t.startsWith("video/")) return "video";
    if (t.includes("presentationml") || t.includes("powerpoint")) return "presentation";
  }
  let path = "";
  try {
    path = new URL(url).pathname.toLowerCase();
  } catch {
    path = "";
  }
  const ext = /\.([a-z0-9]+)$/.exec(path)?.[1] ?? "";
  const table: Record<string, Kind> = {
    pdf: "pdf", docx: "docx", doc: "docx", png: "image", jpg: "image", jpeg: "image", webp: "image", gif: "image", bmp: "image",
    json: "structured", csv: "structured", txt: "text", md: "text", markdown: "text", html: "text", htm: "text",
    mp4: "video", webm: "video", mov: "video", avi: "video", mkv: "video", m4v: "video", ppt: "presentation", pptx: "presentation", odp: "presentation",
  };
  return table[ext] ?? "page";
}

const SUPPORT: Record<Kind, LinkSupport> = {
  page: "html", pdf: "document", docx: "document", image: "image", text: "text", structured: "structured", video: "unsupported", presentation: "unsupported",
};

export function extractionRecord(r: FetchResult): ExtractionRecord {
  const kind = kindOf(r.contentType, r.url);
  const base = { url: r.url, fileName: r.fileName, warnings: [] as string[] };
  if (kind === "video") return { ...base, support: "unsupported", error: "video_not_supported" };
  if (kind === "presentation") return { ...base, support: "unsupported", error: "presentation_not_supported" };
  if (r.error && !r.bytes && !r.plainText) return { ...base, support: SUPPORT[kind], error: r.error };
  if (kind === "page" || r.contentType.toLowerCase().includes("text/html")) {
    const raw = r.plainText ?? (r.bytes ? decodeUtf8(r.bytes) : "");
    const text = /^\s*</.test(raw) ? htmlToText(raw) : raw.trim();
    if (!text) return { ...base, support: "html", warnings: ["empty_html"], error: "empty_content" };
    return { ...base, support: "html", plainText: text };
  }
  if (r.plainText !== undefined && !r.bytes) return { ...base, support: kind === "structured" ? "structured" : "text", plainText: cut(r.plainText, DEFAULT_FETCH_TEXT_CHARS) };
  if (!r.bytes) return { ...base, support: SUPPORT[kind], error: "no_bytes" };
  // Documents and images go through document extraction (when the caller hands it in).
  return { ...base, support: SUPPORT[kind], bytes: r.bytes, contentType: r.contentType };
}

export function linkedDocumentsBlock(records: readonly ExtractionRecord[]): string {
  if (!records.some((r) => r.url)) return "";
  const lines = ["# Linked documents (client fetch)", ""];
  for (const r of records) {
    lines.push(`## ${r.url}`, "");
    if (r.error) lines.push(`_Fetch/preprocess failed: ${r.error}_`, "");
    else if (r.support === "html" || r.support === "text" || r.support === "structured") {
      const text = cut(r.plainText ?? "", DEFAULT_FETCH_TEXT_CHARS);
      if (text) lines.push("### Extracted text", "", text, "");
      else lines.push("_No text could be extracted._", "");
    } else if (r.manifest) lines.push(...manifestLines(r, r.manifest));
    else lines.push("_Unsupported or empty content._", "");
  }
  lines.push("_Content above was fetched and preprocessed on your device (or via the gateway proxy). Cite the URL when relying on it._");
  return lines.join("\n").trim();
}

function hostAndPath(url: string): string {
  try {
    const u = new URL(url);
    return u.pathname === "/" ? u.host : `${u.host}${u.pathname}`;
  } catch {
    return url;
  }
}

export interface LinkFetchOutcome {
  contextMarkdown: string;
  /** Pictures of fetched documents (at most four), for a vision-capable model. */
  visionImages: LinkVisionImage[];
  statusLines: string[];
  warnings: string[];
  detectedUrls: string[];
  urlFetches: UrlFetchStatus[];
}

/** Fetches the links of a message one after another and builds the block. */
export async function fetchMessageLinks(
  text: string,
  options: {
    attachmentFileNames?: readonly string[];
    signal?: AbortSignal;
    allowPrivateFetch?: boolean;
    onStatus?: (e: { phase: "fetch_url"; detail?: string }) => void;
    onUrlFetchProgress?: (list: UrlFetchStatus[]) => void;
    /** Reads PDF, DOCX and other files; without it they are listed as unsupported. */
    extract?: LinkDocumentExtractor;
  } = {},
): Promise<LinkFetchOutcome> {
  const links = detectLinks(text, { attachmentFileNames: options.attachmentFileNames ?? [] });
  const out: LinkFetchOutcome = { contextMarkdown: "", visionImages: [], statusLines: [], warnings: [], detectedUrls: [], urlFetches: [] };
  if (links.length === 0) return out;
  out.detectedUrls = links.map((l) => l.normalized);
  const records: ExtractionRecord[] = [];
  for (let i = 0; i < links.length; i++) {
    const link = links[i]!;
    out.statusLines.push(`Fetching ${link.normalized}…`);
    options.onStatus?.({ phase: "fetch_url", detail: shortenText(hostAndPath(link.normalized), 120) });
    options.onUrlFetchProgress?.(
      links.map((l, j) => ({ url: l.normalized, displayUrl: l.raw, status: j === i ? "fetching" : j < i ? (records[j]?.error ? "failed" : "ok") : "pending" })),
    );
    const fetched = await fetchUrlContent(link.normalized, {
      ...(options.signal ? { signal: options.signal } : {}),
      allowPrivateFetch: options.allowPrivateFetch === true,
    });
    let rec = extractionRecord(fetched);
    if (options.extract && rec.bytes) rec = await extractLinkedBytes(rec, options.extract, text);
    if (rec.error) out.warnings.push(`${link.normalized}: ${rec.error}`);
    records.push(rec);
  }
  out.contextMarkdown = linkedDocumentsBlock(records);
  out.visionImages = records.flatMap((r) => (r.manifest ? (r.visionImages ?? []) : [])).slice(0, MAX_LINK_VISION_IMAGES);
  out.urlFetches = links.map((l, i): UrlFetchStatus => {
    const rec = records[i];
    const s: UrlFetchStatus = { url: l.normalized, displayUrl: l.raw, status: "ok" };
    if (!rec) return { ...s, status: "failed", error: "fetch_missing" };
    if (rec.error) return { ...s, status: "failed", error: rec.error };
    const len = (rec.plainText || rec.extractedText || rec.manifest?.extractedTextPreview || "").length;
    if (len === 0 && rec.support !== "unsupported" && !rec.manifest) return { ...s, status: "failed", error: "empty_content" };
    return len > 0 ? { ...s, charCount: len } : s;
  });
  options.onUrlFetchProgress?.(out.urlFetches);
  return out;
}

const ERROR_KEYS: Record<string, string> = {
  url_not_allowed: "urlFetch.error.urlNotAllowed",
  video_not_supported: "urlFetch.error.videoNotSupported",
  presentation_not_supported: "urlFetch.error.presentationNotSupported",
  empty_content: "urlFetch.error.emptyContent",
  no_bytes: "urlFetch.error.emptyContent",
  empty_response: "urlFetch.error.emptyContent",
  direct_fetch_failed: "urlFetch.error.deviceBlocked",
  device_blocked: "urlFetch.error.deviceBlocked",
  cors_blocked: "urlFetch.error.corsBlocked",
  timeout: "urlFetch.error.timeout",
  response_too_large: "urlFetch.error.responseTooLarge",
  redirect_blocked: "urlFetch.error.redirectBlocked",
  gateway_fetch_failed: "urlFetch.error.gatewayFetchFailed",
  http_401: "urlFetch.error.unauthorized",
  http_403: "urlFetch.error.unauthorized",
  http_404: "urlFetch.error.notFound",
};

type T = (key: string, vars?: Record<string, string | number>) => string;

export function urlFetchErrorText(code: string | undefined, t: T): string {
  const key = code ? ERROR_KEYS[code] : undefined;
  if (key) return t(key);
  const m = code ? /^http_(\d+)$/.exec(code) : null;
  if (m) return t("urlFetch.error.httpStatus", { status: m[1]! });
  return t("urlFetch.error.generic");
}

export function urlFetchFailureAlert(list: readonly UrlFetchStatus[], t: T): { title: string; body: string } | null {
  const failed = list.filter((s) => s.status === "failed");
  if (failed.length === 0) return null;
  const title = failed.length === list.length ? t("urlFetch.alert.allFailedTitle") : t("urlFetch.alert.partialFailedTitle", { count: failed.length });
  const lines = failed.slice(0, 4).map((s) => `${s.displayUrl || s.url}: ${urlFetchErrorText(s.error, t)}`);
  if (failed.length > 4) lines.push(t("urlFetch.error.moreFailures", { count: failed.length - 4 }));
  return { title, body: previewText(lines.join("\n"), 480) };
}

/** The host form of a URL for the diagnostics log (no path, query or credentials). */
export function logHostOf(url: string): string {
  if (!url.trim()) return "[empty-url]";
  try {
    const u = new URL(url);
    if (!u.hostname) return "[invalid-url]";
    return u.port ? `${u.hostname}:${u.port}` : u.hostname;
  } catch {
    const part = url.split(/[/?#\s]/)[0] ?? "";
    return (part.split("@").pop() ?? "").toLowerCase() || "[invalid-url]";
  }
}

export function urlFetchLogLine(list: readonly UrlFetchStatus[]): string {
  const failed = list.filter((s) => s.status === "failed");
  const parts = failed.slice(0, 8).map((s) => `${logHostOf(s.url)}: ${s.error ?? "unknown"}`);
  let line = parts.join("; ");
  if (failed.length > 8) line += `…and ${failed.length - 8} more`;
  return line;
}
