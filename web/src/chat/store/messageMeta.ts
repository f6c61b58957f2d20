// Machine-readable trailers riding at the end of stored messages:
// "<!-- velmora-meta: {...} -->" on replies, "<!-- velmora-user-meta: {...} -->" on user messages.

import { cleanCitations, cleanCitationsInSlices, normalizeSourceCatalog, type CatalogEntry, type SourceRecord } from "../../search/citations";
import { extractSourcesFromText, trailingBibliographyRange } from "../../search/webSources";
import { RecentReads } from "../../models/recentReads";

export type TruncationReason = "length" | "timeout" | "repetition";

export interface GuardBlockMeta {
  phase: "prompt" | "stream";
  riskLevel: unknown;
  categories: string[];
  backdown: unknown[];
  blockedUserText?: string;
  suggestRewriteUsed?: boolean;
}

export interface ImageEditResultMeta {
  sourceFileId: string;
  derivedFileId: string;
  derivedFileName: string;
  recipeVersion: number;
  stepsCompleted: number;
  stepsFailed: number;
}

export interface AgentTeamWorkerMeta {
  id: string;
  role: string;
  ok: boolean;
  brief: string;
  summary?: string;
  error?: string;
}

export interface AgentTeamDetailMeta {
  runtime: "local" | "hosted";
  synthesisBrief: string;
  workers: AgentTeamWorkerMeta[];
}

export interface AssistantMeta {
  sourceCatalog?: CatalogEntry[];
  sourcesProvidedCount?: number;
  followUpQuestions?: string[];
  guardBlock?: GuardBlockMeta;
  outputTruncated?: true;
  truncationReason?: TruncationReason;
  continuedFromChatId?: string;
  continuedFromTitle?: string;
  imageEditResult?: ImageEditResultMeta;
  agentTeamDetail?: AgentTeamDetailMeta;
}

export interface AssistantMetaUpdate {
  sourceCatalog?: CatalogEntry[];
  sources?: CatalogEntry[];
  sourcesProvidedCount?: number;
  followUpQuestions?: string[];
  guardBlock?: GuardBlockMeta;
  outputTruncated?: boolean;
  truncationReason?: TruncationReason;
  continuedFromChatId?: string;
  continuedFromTitle?: string;
  imageEditResult?: ImageEditResultMeta;
  agentTeamDetail?: AgentTeamDetailMeta;
}

const ASSISTANT_TRAILER = /<!--\s*velmora-meta:\s*(\{[\s\S]*\})\s*-->\s*$/;
const USER_TRAILER = /<!--\s*velmora-user-meta:\s*(\{[\s\S]*\})\s*-->\s*$/;

type Json = Record<string, unknown>;
const isObj = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const nonEmpty = (v: unknown): string | undefined => {
  const s = str(v)?.trim();
  return s ? s : undefined;
};

function cutTrailer(text: string, pattern: RegExp): { body: string; json: Json | null } {
  // Both trailers name themselves ("velmora-meta:", "velmora-user-meta:"); a text without that
  // name (a long reply as it streams) is not searched with the pattern.
  const m = text.includes("meta:") ? pattern.exec(text) : null;
  if (!m) return { body: text.trimEnd(), json: null };
  const json = readJson(m[1]!);
  if (json) return { body: text.slice(0, m.index).trimEnd(), json };
  // The first comment of the name runs to the text's end without reading as JSON: the text
  // quotes the trailer's opening before its trailer. The trailer is the last comment of the name
  // that reads; the text before it is all body.
  const from = new RegExp(pattern.source, "y");
  for (let at = text.lastIndexOf("<!--"); at > m.index; at = text.lastIndexOf("<!--", at - 1)) {
    from.lastIndex = at;
    const later = from.exec(text);
    const read = later ? readJson(later[1]!) : null;
    if (read) return { body: text.slice(0, at).trimEnd(), json: read };
  }
  return { body: text.slice(0, m.index).trimEnd(), json: null };
}

function readJson(source: string): Json | null {
  try {
    const parsed: unknown = JSON.parse(source);
    return isObj(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

function readCatalog(v: unknown): CatalogEntry[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const entries: CatalogEntry[] = [];
  for (const e of v) {
    if (!isObj(e) || typeof e.title !== "string" || typeof e.url !== "string") continue;
    const entry: CatalogEntry = { title: e.title, url: e.url };
    if (typeof e.index === "number") entry.index = e.index;
    entries.push(entry);
  }
  const withIndex = entries.filter((e) => e.index !== undefined).sort((a, b) => a.index! - b.index!);
  return [...withIndex, ...entries.filter((e) => e.index === undefined)];
}

function readGuardBlock(v: unknown): GuardBlockMeta | undefined {
  if (!isObj(v) || (v.phase !== "prompt" && v.phase !== "stream")) return undefined;
  const g: GuardBlockMeta = {
    phase: v.phase,
    riskLevel: v.riskLevel === undefined ? null : v.riskLevel,
    categories: Array.isArray(v.categories) ? v.categories.filter((c): c is string => typeof c === "string") : [],
    backdown: Array.isArray(v.backdown) ? v.backdown : [],
  };
  if (typeof v.blockedUserText === "string") g.blockedUserText = v.blockedUserText;
  if (typeof v.suggestRewriteUsed === "boolean") g.suggestRewriteUsed = v.suggestRewriteUsed;
  return g;
}

function readImageEdit(v: unknown): ImageEditResultMeta | undefined {
  if (!isObj(v)) return undefined;
  const sourceFileId = str(v.sourceFileId);
  const derivedFileId = str(v.derivedFileId);
  const derivedFileName = str(v.derivedFileName);
  if (sourceFileId === undefined || derivedFileId === undefined || derivedFileName === undefined) return undefined;
  const num = (x: unknown, d: number) => (typeof x === "number" && Number.isFinite(x) ? x : d);
  return {
    sourceFileId,
    derivedFileId,
    derivedFileName,
    recipeVersion: num(v.recipeVersion, 1),
    stepsCompleted: num(v.stepsCompleted, 0),
    stepsFailed: num(v.stepsFailed, 0),
  };
}

function readAgentTeam(v: unknown): AgentTeamDetailMeta | undefined {
  if (!isObj(v) || (v.runtime !== "local" && v.runtime !== "hosted") || !Array.isArray(v.workers)) return undefined;
  const workers: AgentTeamWorkerMeta[] = [];
  for (const w of v.workers) {
    if (!isObj(w)) continue;
    const id = str(w.id);
    const role = str(w.role);
    const brief = str(w.brief);
    if (id === undefined || role === undefined || brief === undefined || typeof w.ok !== "boolean") continue;
    const worker: AgentTeamWorkerMeta = { id, role, ok: w.ok, brief };
    if (typeof w.summary === "string") worker.summary = w.summary;
    if (typeof w.error === "string") worker.error = w.error;
    workers.push(worker);
  }
  if (workers.length === 0) return undefined;
  return { runtime: v.runtime, synthesisBrief: str(v.synthesisBrief) ?? "", workers };
}

function readAssistantMeta(json: Json | null): AssistantMeta {
  const meta: AssistantMeta = {};
  if (!json) return meta;
  let catalog = readCatalog(json.sourceCatalog);
  let countFromCatalog = false;
  if (catalog === undefined && json.sources !== undefined) {
    catalog = readCatalog(json.sources);
    countFromCatalog = true;
  }
  if (catalog) meta.sourceCatalog = catalog;
  const count = json.sourcesProvidedCount;
  if (!countFromCatalog && typeof count === "number" && count > 0) meta.sourcesProvidedCount = count;
  else if (catalog) meta.sourcesProvidedCount = catalog.length;
  if (Array.isArray(json.followUpQuestions)) {
    const qs = json.followUpQuestions
      .filter((q): q is string => typeof q === "string" && q.trim() !== "")
      .map((q) => q.trim())
      .slice(0, 6);
    meta.followUpQuestions = qs;
  }
  const guard = readGuardBlock(json.guardBlock);
  if (guard) meta.guardBlock = guard;
  if (json.outputTruncated === true) meta.outputTruncated = true;
  if (json.truncationReason === "length" || json.truncationReason === "timeout" || json.truncationReason === "repetition") {
    meta.truncationReason = json.truncationReason;
  }
  const chatId = nonEmpty(json.continuedFromChatId);
  if (chatId) meta.continuedFromChatId = chatId;
  const title = nonEmpty(json.continuedFromTitle);
  if (title) meta.continuedFromTitle = title;
  const image = readImageEdit(json.imageEditResult);
  if (image) meta.imageEditResult = image;
  const team = readAgentTeam(json.agentTeamDetail);
  if (team) meta.agentTeamDetail = team;
  return meta;
}

/** The body (trailer and trailing bibliography removed) and metadata of a stored reply. */
export function parseAssistantMeta(text: string): { body: string; meta: AssistantMeta } {
  // A finished reply is read by several checks one after another: the last ones are kept. The
  // body is cut from the text asked about (an equal text may be another string, see `RecentReads`).
  const { from, to, meta } = parsedReplies.read(text, (t) => {
    const { body, json } = cutTrailer(t, ASSISTANT_TRAILER);
    const [start, end] = trailingBibliographyRange(body);
    return { from: start, to: end, meta: readAssistantMeta(json) };
  });
  return { body: from === 0 && to === text.length ? text : text.slice(from, to), meta };
}

/** The texts `parseAssistantMeta` read last, where the body of each is and its metadata (not to be changed by callers). */
const parsedReplies = new RecentReads<{ from: number; to: number; meta: AssistantMeta }>();

/**
 * What `writeAssistantMeta` makes of a reply: the body to clean (with the catalog its citations
 * are cleaned against) and the trailer that follows it (null for none).
 */
function metaWrite(text: string, update: AssistantMetaUpdate): { body: string; catalog: CatalogEntry[] | null; trailer: string | null } {
  const current = parseAssistantMeta(text);
  const cur = current.meta;
  // A "### Web sources" list that the body loses here becomes the catalog when there is none,
  // so its sources and the citations pointing at them are kept.
  const listed = cur.sourceCatalog && cur.sourceCatalog.length > 0 ? [] : normalizeSourceCatalog(extractSourcesFromText(cutTrailer(text, ASSISTANT_TRAILER).body));
  const catalog =
    update.sourceCatalog && update.sourceCatalog.length > 0
      ? update.sourceCatalog
      : update.sources && update.sources.length > 0
        ? update.sources
        : cur.sourceCatalog && cur.sourceCatalog.length > 0
          ? cur.sourceCatalog
          : listed.length > 0
            ? listed
            : cur.sourceCatalog;
  const givenFollowUps = (update.followUpQuestions ?? []).map((q) => q.trim()).filter((q) => q !== "");
  const followUps = givenFollowUps.length > 0 ? givenFollowUps : cur.followUpQuestions;
  const guardBlock = update.guardBlock ?? cur.guardBlock;
  const imageEditResult = update.imageEditResult ?? cur.imageEditResult;
  const agentTeamDetail = update.agentTeamDetail ?? cur.agentTeamDetail;
  const truncationReason = update.truncationReason ?? cur.truncationReason;
  const continuedFromChatId = nonEmpty(update.continuedFromChatId) ?? cur.continuedFromChatId;
  const continuedFromTitle = nonEmpty(update.continuedFromTitle) ?? cur.continuedFromTitle;
  const outputTruncated = update.outputTruncated === true || cur.outputTruncated === true;

  const merged: Record<string, unknown> = {};
  if (catalog && catalog.length > 0) {
    merged.sourceCatalog = catalog;
    merged.sourcesProvidedCount = update.sourcesProvidedCount ?? cur.sourcesProvidedCount ?? catalog.length;
  }
  if (followUps && followUps.length > 0) merged.followUpQuestions = followUps;
  if (guardBlock) merged.guardBlock = guardBlock;
  if (outputTruncated) merged.outputTruncated = true;
  if (truncationReason) merged.truncationReason = truncationReason;
  if (continuedFromChatId) merged.continuedFromChatId = continuedFromChatId;
  if (continuedFromTitle) merged.continuedFromTitle = continuedFromTitle;
  if (imageEditResult) merged.imageEditResult = imageEditResult;
  if (agentTeamDetail) merged.agentTeamDetail = agentTeamDetail;

  const hasMeta =
    merged.sourceCatalog !== undefined ||
    merged.followUpQuestions !== undefined ||
    guardBlock !== undefined ||
    outputTruncated ||
    continuedFromChatId !== undefined ||
    continuedFromTitle !== undefined ||
    imageEditResult !== undefined ||
    agentTeamDetail !== undefined;
  return {
    body: current.body.trimEnd(),
    catalog: catalog && catalog.length > 0 ? catalog : null,
    trailer: hasMeta ? `\n\n<!-- velmora-meta: ${JSON.stringify(merged)} -->\n` : null,
  };
}

/**
 * `body` followed by `trailer`, as one string from the start. A joined string is held as its two
 * parts until it is first read whole, and the page's engine cuts a slice taken before that from
 * the part it falls in: slices kept of a long reply with its trailer (the shown text, the view's
 * blocks, the writer's record) would keep the text before the trailer alive beside the text
 * with it. Read here, the reply is one string, and what is cut from it shares that string.
 */
function withTrailer(body: string, trailer: string): string {
  const text = body + trailer;
  // Found where it was put, the trailer's place tells the end: the text is read whole for it (a
  // reading whose result went unused could be left out by the engine's compiler).
  return text.slice(0, text.indexOf(trailer, body.length) + trailer.length);
}

/** The reply with its trailer updated: the body's citations cleaned, then the merged trailer. */
export function writeAssistantMeta(text: string, update: AssistantMetaUpdate): string {
  const { body, catalog, trailer } = metaWrite(text, update);
  const cleaned = cleanCitations(body, catalog);
  return trailer === null ? cleaned : withTrailer(cleaned, trailer);
}

/**
 * `writeAssistantMeta` for a long reply, without holding the page: its body is cleaned a slice
 * at a time (see `cleanCitationsInSlices`). The result is the same.
 */
export async function writeAssistantMetaInSlices(text: string, update: AssistantMetaUpdate): Promise<string> {
  const { body, catalog, trailer } = metaWrite(text, update);
  const cleaned = await cleanCitationsInSlices(body, catalog);
  return trailer === null ? cleaned : withTrailer(cleaned, trailer);
}

/** Stores a normalised source catalog on a reply. */
export function attachSources(text: string, sources: readonly SourceRecord[]): string {
  if (sources.length === 0) return text;
  const catalog = normalizeSourceCatalog(sources);
  if (catalog.length === 0) return text;
  return writeAssistantMeta(text, { sourceCatalog: catalog, sourcesProvidedCount: catalog.length });
}

// User messages

export interface AttachmentMeta {
  fileId: string;
  fileName: string;
  textQuality?: unknown;
  modality?: unknown;
  [key: string]: unknown;
}

export type UrlFetchStatus = "ok" | "failed" | "fetching" | "pending";

export interface UrlFetchMeta {
  url: string;
  displayUrl?: string;
  status: UrlFetchStatus | string;
  error?: string;
  charCount?: number;
}

export interface UserMeta {
  attachments?: AttachmentMeta[];
  urlFetches?: UrlFetchMeta[];
}

function readUserMeta(json: Json | null): UserMeta {
  const meta: UserMeta = {};
  if (!json) return meta;
  if (Array.isArray(json.attachments)) {
    meta.attachments = json.attachments.flatMap((a): AttachmentMeta[] => {
      if (!isObj(a) || typeof a.fileId !== "string" || typeof a.fileName !== "string") return [];
      const out: AttachmentMeta = { fileId: a.fileId, fileName: a.fileName };
      if (a.textQuality !== undefined) out.textQuality = a.textQuality;
      if (a.modality !== undefined) out.modality = a.modality;
      return [out];
    });
  }
  if (Array.isArray(json.urlFetches)) {
    meta.urlFetches = json.urlFetches.flatMap((f): UrlFetchMeta[] => {
      if (!isObj(f) || typeof f.url !== "string") return [];
      const status = f.status === "ok" || f.status === "failed" || f.status === "fetching" || f.status === "pending" ? f.status : "failed";
      const out: UrlFetchMeta = { url: f.url, status };
      if (typeof f.displayUrl === "string") out.displayUrl = f.displayUrl;
      if (typeof f.error === "string") out.error = f.error;
      if (typeof f.charCount === "number") out.charCount = f.charCount;
      return [out];
    });
  }
  return meta;
}

export function parseUserMeta(text: string): { body: string; meta: UserMeta } {
  const { body, json } = cutTrailer(text, USER_TRAILER);
  return { body, meta: readUserMeta(json) };
}

export function writeUserMeta(text: string, meta: UserMeta): string {
  const body = parseUserMeta(text).body.trimEnd();
  const attachments = (meta.attachments ?? []).filter(
    (a) => typeof a.fileId === "string" && a.fileId !== "" && typeof a.fileName === "string" && a.fileName !== "",
  );
  const urlFetches = (meta.urlFetches ?? [])
    .filter((f) => typeof f.url === "string" && f.url !== "" && typeof f.status === "string" && f.status !== "")
    .map((f) => {
      const out: UrlFetchMeta = { url: f.url } as UrlFetchMeta;
      if (f.displayUrl !== undefined) out.displayUrl = f.displayUrl;
      out.status = f.status;
      if (f.error !== undefined) out.error = f.error;
      if (f.charCount !== undefined) out.charCount = f.charCount;
      return out;
    });
  if (attachments.length === 0 && urlFetches.length === 0) return body;
  const json: Record<string, unknown> = {};
  if (attachments.length > 0) json.attachments = attachments;
  if (urlFetches.length > 0) json.urlFetches = urlFetches;
  return `${body}\n\n<!-- velmora-user-meta: ${JSON.stringify(json)} -->\n`;
}

/** The user's text without its trailer. */
export function stripUserMeta(text: string): string {
  return parseUserMeta(text).body;
}

export function userBodyText(text: string): string {
  return parseUserMeta(text).body.trim();
}

export function userBodyForDisplay(text: string): string {
  const { body, meta } = parseUserMeta(text);
  const names = new Set((meta.attachments ?? []).map((a) => a.fileName.trim().toLowerCase()));
  if (names.size === 0) return body.trim();
  return body
    .split("\n")
    .filter((line) => line.trim() === "" || !names.has(line.trim().toLowerCase()))
    .join("\n")
    .trim();
}
