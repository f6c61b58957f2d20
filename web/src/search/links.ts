// The links a user writes into a message (the composer shows them as chips before sending; the
// send fetches them). Kept apart from the page fetch, which loads with the first send.

export interface DetectedLink {
  normalized: string;
  raw: string;
  kind: "absolute" | "www" | "schemeless";
}

const FILE_EXTENSIONS = new Set(
  "png jpg jpeg gif webp bmp svg ico tif tiff heic heif pdf doc docx xls xlsx ppt pptx odt ods odp txt md markdown csv json xml yaml yml html htm zip gz tar rar 7z mp4 webm mov avi mkv mp3 wav flac".split(" "),
);

function looksLikeFileName(text: string): boolean {
  let host: string;
  let path = "";
  try {
    const u = new URL(text);
    host = u.hostname;
    path = u.pathname;
  } catch {
    host = text.split(/[/?#]/)[0]!.replace(/:\d+$/, "");
  }
  const labels = host.toLowerCase().split(".");
  if (labels.length <= 2 && FILE_EXTENSIONS.has(labels[labels.length - 1]!)) return true;
  if (labels.length === 1) {
    const last = path.split("/").pop() ?? "";
    const ext = last.includes(".") ? last.split(".").pop()!.toLowerCase() : "";
    if (ext && FILE_EXTENSIONS.has(ext)) return true;
  }
  return false;
}

function namesAttachment(text: string, names: readonly string[]): boolean {
  const lower = names.map((n) => n.toLowerCase());
  if (lower.includes(text.toLowerCase())) return true;
  let seg = "";
  try {
    seg = decodeURIComponent(new URL(text).pathname.split("/").pop() ?? "");
  } catch {
    seg = text.split("/").pop() ?? "";
  }
  return seg !== "" && lower.includes(seg.toLowerCase());
}

function tidy(candidate: string): string {
  return candidate
    .trim()
    .replace(/^["']+|["']+$/g, "")
    .replace(/[),.;!?]+$/, "")
    .replace(/["']+$/, "");
}

const META_COMMENT = /<!--\s*velmora[\s\S]*?-->/gi;

export function detectLinks(text: string, options: { max?: number; attachmentFileNames?: readonly string[] } = {}): DetectedLink[] {
  const max = options.max ?? 3;
  const names = options.attachmentFileNames ?? [];
  const body = text.replace(META_COMMENT, "");
  const out: DetectedLink[] = [];
  const taken = new Set<string>();
  const spans: Array<[number, number]> = [];
  for (const m of body.matchAll(/https?:\/\/[^\s<>"')\]}]+/gi)) {
    if (out.length >= max) return out;
    const raw = tidy(m[0]);
    spans.push([m.index, m.index + m[0].length]);
    if (!raw || looksLikeFileName(raw) || namesAttachment(raw, names) || taken.has(raw)) continue;
    taken.add(raw);
    out.push({ normalized: raw, raw, kind: "absolute" });
  }
  const bare = /(^|[\s(\[{"'`])((?:www\.)?(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,}(?::\d{1,5})?(?:\/[^\s)\]"'<>]*)?)/gi;
  for (const m of body.matchAll(bare)) {
    if (out.length >= max) break;
    const start = m.index + m[1]!.length;
    const end = start + m[2]!.length;
    if (spans.some(([a, b]) => start < b && end > a)) continue;
    const raw = tidy(m[2]!);
    if (!raw || /^http/i.test(raw) || raw.includes("@") || looksLikeFileName(raw) || namesAttachment(raw, names)) continue;
    const normalized = `https://${raw}`;
    if (looksLikeFileName(normalized) || taken.has(normalized)) continue;
    taken.add(normalized);
    out.push({ normalized, raw, kind: /^www\./i.test(raw) ? "www" : "schemeless" });
  }
  return out;
}
