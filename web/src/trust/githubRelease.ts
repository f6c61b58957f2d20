// Whether the SHA-256 of a released file is published on the GitHub release of a version:
// the release's notes, its assets' digests and names, and its SHA256SUMS file. Never rejects.
import { trustPorts } from "./ports";
import { trustLink } from "./signedDocs";

export type ReleaseHashResult = { ok: true; tag: string; releaseUrl: string } | { ok: false; reason: "invalid_release_url" | "release_fetch_failed" | "release_tag_version_mismatch" | "hash_not_on_release" };

const HASH = /\b([a-f0-9]{64})\b/gi;
const TIMEOUT_MS = 4_000;

function hostOf(base: string): string {
  try {
    return new URL(base).host;
  } catch {
    return "";
  }
}

const stripV = (v: string) => v.trim().replace(/^[vV]/, "");

function candidates(releaseUrl: string, version: string | undefined): { owner: string; repo: string; tags: string[] } | null {
  let u: URL;
  try {
    u = new URL(releaseUrl.trim());
  } catch {
    return null;
  }
  if (u.host !== hostOf(trustPorts().deployment.githubWebBase)) return null;
  const seg = u.pathname.split("/").filter((s) => s !== "");
  if (seg.length < 2) return null;
  const [owner, repo] = seg as [string, string];
  const r = seg.indexOf("releases", 2);
  const decode = (parts: string[]) => {
    try {
      return decodeURIComponent(parts.join("/"));
    } catch {
      return parts.join("/");
    }
  };
  if (r >= 2 && r + 1 < seg.length) {
    const next = seg[r + 1];
    if (next === "tag" && r + 2 < seg.length) return { owner, repo, tags: [decode(seg.slice(r + 2))] };
    if (next !== "tag" && next !== "latest") return { owner, repo, tags: [decode(seg.slice(r + 1))] };
  }
  if (version === undefined || version.trim() === "") return null;
  const v = stripV(version);
  return { owner, repo, tags: [...new Set([`v${v}`, v])] };
}

async function getWithTimeout(url: string, headers: Record<string, string>, fetchImpl: typeof fetch): Promise<Response | null> {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), TIMEOUT_MS);
  try {
    const res = await fetchImpl(url, { headers, signal: ctrl.signal });
    return res.ok ? res : null;
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

export async function checkReleaseHash(args: { binarySha256: string; releaseUrl: string; version?: string; fetchImpl?: typeof fetch }): Promise<ReleaseHashResult> {
  const d = trustPorts().deployment;
  const fetchImpl = args.fetchImpl ?? trustPorts().fetch;
  const c = candidates(args.releaseUrl, args.version);
  if (!c) return { ok: false, reason: "invalid_release_url" };
  let release: Record<string, unknown> | null = null;
  let usedTag = "";
  for (const tag of c.tags) {
    const url = `${d.githubApiBase.replace(/\/+$/, "")}/repos/${encodeURIComponent(c.owner)}/${encodeURIComponent(c.repo)}/releases/tags/${encodeURIComponent(tag)}`;
    const res = await getWithTimeout(url, { Accept: "application/vnd.github+json", "X-GitHub-Api-Version": "2022-11-28" }, fetchImpl);
    if (!res) continue;
    try {
      release = (await res.json()) as Record<string, unknown>;
      usedTag = tag;
      break;
    } catch {
      continue;
    }
  }
  if (!release) return { ok: false, reason: "release_fetch_failed" };
  const tagName = typeof release.tag_name === "string" ? release.tag_name : "";
  if (args.version !== undefined && args.version.trim() !== "") {
    const v = stripV(args.version).toLowerCase();
    const t = stripV(tagName).toLowerCase();
    if (!(t === v || t.startsWith(`${v}+`))) return { ok: false, reason: "release_tag_version_mismatch" };
  }
  const hashes = new Set<string>();
  const scan = (text: unknown) => {
    if (typeof text !== "string") return;
    for (const m of text.matchAll(HASH)) hashes.add(m[1]!.toLowerCase());
  };
  scan(release.body);
  const assets = Array.isArray(release.assets) ? (release.assets as Record<string, unknown>[]) : [];
  for (const a of assets) {
    if (typeof a?.digest === "string" && a.digest.startsWith("sha256:")) hashes.add(a.digest.slice(7).toLowerCase());
    scan(a?.name);
    if (a?.name === "SHA256SUMS" && typeof a.browser_download_url === "string") {
      const res = await getWithTimeout(a.browser_download_url, {}, fetchImpl);
      if (res) {
        try {
          scan(await res.text());
        } catch {
          /* ignored */
        }
      }
    }
  }
  if (!hashes.has(args.binarySha256.trim().toLowerCase())) return { ok: false, reason: "hash_not_on_release" };
  const html = trustLink(release.html_url) ?? "";
  return {
    ok: true,
    tag: tagName,
    releaseUrl: html !== "" ? html : `${d.githubWebBase.replace(/\/+$/, "")}/${c.owner}/${c.repo}/releases/tag/${usedTag}`,
  };
}
