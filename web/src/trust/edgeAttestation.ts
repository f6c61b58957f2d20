// The Quorvel edge verification as the settings panel runs it: one shared state for every
// mounted panel, the native verifier's report, a cache of the last passing report (just under a
// day, one entry per edge) and the explained rows of the details sheet.
import { bridgeErrorText, invoke } from "../bridge/desktopBridge";
import { BuildConfig } from "../config/buildConfig";

/** The native verifier's report, with `mode` added by the interface. */
export interface EdgeAttestReport {
  ok: boolean;
  endpoint: string;
  hostname?: string;
  quoteFormat?: string;
  buildVersion?: string;
  codeHash?: string;
  measurement?: unknown;
  tlsCertSpkiSha256?: string;
  peerSpkiSha256?: string;
  sessionBindMode?: string;
  manifestEpoch?: number;
  manifestKeyId?: string;
  goldenVersion?: string;
  goldenTrustSource?: string;
  trustSource?: string;
  githubReleaseUrl?: string;
  trustFallbackTip?: string;
  hardware?: unknown;
  verifiedAtUnix?: number;
  error?: string;
  mode?: string;
}

export type EdgePhase = "idle" | "pending" | "pass" | "fail";

export interface EdgeAttestationState {
  phase: EdgePhase;
  result: EdgeAttestReport | null;
  error: string | null;
  runId: number;
}

export const EDGE_CACHE_PREFIX = "velmora.quorvelAttest.v1.";
/** How long a passing report is shown again without a new run: 24 hours less one minute. */
export const EDGE_CACHE_LIFETIME_MS = 86_340_000;

let state: EdgeAttestationState = { phase: "idle", result: null, error: null, runId: 0 };
const listeners = new Set<() => void>();

function replace(next: EdgeAttestationState): void {
  state = next;
  for (const l of listeners) l();
}

export const edgeAttestationStore = {
  getState: (): EdgeAttestationState => state,
  subscribe(fn: () => void): () => void {
    listeners.add(fn);
    return () => listeners.delete(fn);
  },
};

export function resetEdgeAttestationForTests(): void {
  state = { phase: "idle", result: null, error: null, runId: 0 };
}

/** The edge the verifier checks by default. */
export function defaultEdgeEndpoint(): string {
  return BuildConfig.quorvelEdgeBase.replace(/\/+$/, "");
}

export type EdgeInvoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

/** One verification of the default edge; an older run's outcome is dropped when a newer one started. */
export async function runEdgeAttestation(call: EdgeInvoke = (cmd, args) => invoke(cmd, args), now: () => number = Date.now): Promise<void> {
  const runId = state.runId + 1;
  replace({ phase: "pending", result: state.result, error: null, runId });
  let report: EdgeAttestReport;
  try {
    const answer = (await call("desktop_verify_quorvel_attestation", { endpoint: null, preferVelmoraManifest: false })) as EdgeAttestReport;
    report = { ...answer, mode: "full" };
  } catch (e) {
    if (state.runId === runId) replace({ phase: "fail", result: null, error: bridgeErrorText(e), runId });
    return;
  }
  if (report.ok === true) storeEdgeAttestation(report, now());
  if (state.runId !== runId) return;
  if (report.ok === true) replace({ phase: "pass", result: report, error: null, runId });
  else replace({ phase: "fail", result: report, error: report.error || "verification_failed", runId });
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

const endpointPrefix = (endpoint: string) => `${EDGE_CACHE_PREFIX}${endpoint}::`;

export function storeEdgeAttestation(report: EdgeAttestReport, now: number = Date.now()): void {
  const ls = storage();
  if (!ls) return;
  const key = `${endpointPrefix(report.endpoint)}${report.peerSpkiSha256 ?? ""}::${report.manifestEpoch ?? 0}`;
  try {
    ls.setItem(key, JSON.stringify({ cachedAt: now, result: report }));
    for (const k of keysWithPrefix(ls, endpointPrefix(report.endpoint))) if (k !== key) ls.removeItem(k);
  } catch {
    /* storage failures are ignored */
  }
}

function keysWithPrefix(ls: Storage, prefix: string): string[] {
  const out: string[] = [];
  for (let i = 0; i < ls.length; i++) {
    const k = ls.key(i);
    if (k !== null && k.startsWith(prefix)) out.push(k);
  }
  return out;
}

/** The newest cached report of an edge that is still within its lifetime; broken or old entries are removed. */
export function readCachedEdgeAttestation(endpoint: string, now: number = Date.now()): EdgeAttestReport | null {
  const ls = storage();
  if (!ls) return null;
  let best: { cachedAt: number; result: EdgeAttestReport } | null = null;
  try {
    for (const k of keysWithPrefix(ls, endpointPrefix(endpoint))) {
      let entry: { cachedAt?: unknown; result?: unknown } | null = null;
      try {
        entry = JSON.parse(ls.getItem(k) ?? "") as { cachedAt?: unknown; result?: unknown };
      } catch {
        entry = null;
      }
      const cachedAt = typeof entry?.cachedAt === "number" ? entry.cachedAt : NaN;
      const result = entry?.result;
      if (!Number.isFinite(cachedAt) || typeof result !== "object" || result === null || now - cachedAt > EDGE_CACHE_LIFETIME_MS) {
        ls.removeItem(k);
        continue;
      }
      if (!best || cachedAt > best.cachedAt) best = { cachedAt, result: result as EdgeAttestReport };
    }
  } catch {
    return null;
  }
  if (!best) return null;
  const r = best.result;
  return { ...r, mode: r.mode === "probe" ? "probe" : "full" };
}

/** Shows the cached passing report of the default edge, unless a run is going or a report is shown. */
export function restoreEdgeAttestation(now: number = Date.now()): void {
  if (state.phase === "pending" || state.result) return;
  const cached = readCachedEdgeAttestation(defaultEdgeEndpoint(), now);
  if (!cached || cached.ok !== true || cached.mode !== "full") return;
  replace({ phase: "pass", result: cached, error: null, runId: state.runId });
}

export interface EdgeRow {
  id: string;
  labelKey: string;
  value: string;
  explainKey: string;
  mono: boolean;
}

type Translate = (key: string, values?: Record<string, string | number>) => string;

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const obj = (v: unknown): Record<string, unknown> | null => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

export function measurementText(m: unknown): string {
  if (m === null || m === undefined) return "—";
  if (typeof m === "string") return m;
  return JSON.stringify(m);
}

function sourceText(source: string | undefined, t: Translate): string {
  if (!source) return "—";
  if (source === "github") return t("settings.quorvelAttestTrustGithub");
  if (source === "velmora_fallback") return t("settings.quorvelAttestTrustFallback");
  if (source === "local") return t("settings.quorvelAttestTrustLocal");
  return source;
}

export function collateralText(hardware: unknown): string {
  const h = obj(hardware);
  if (!h) return "—";
  const tcb = str(h.tcb_status).trim();
  if (tcb) return tcb;
  const parts: string[] = [];
  if (typeof h.product === "string") parts.push(h.product);
  if (typeof h.guest_svn === "number") parts.push(`guest_svn=${h.guest_svn}`);
  if (typeof h.isv_svn === "number") parts.push(`isv_svn=${h.isv_svn}`);
  return parts.length ? parts.join(", ") : "—";
}

export function verifiedAtText(unix: number | undefined, locale: string): string {
  if (!unix) return "—";
  return new Date(unix * 1000).toLocaleString(locale === "zh-CN" ? "zh-CN" : "en-US", { dateStyle: "medium", timeStyle: "short" });
}

/** The details sheet's rows, in order; rows marked optional are left out when empty. */
export function edgeAttestationRows(r: EdgeAttestReport, t: Translate, locale: string): EdgeRow[] {
  const kind = str(obj(r.hardware)?.kind).trim();
  const rows: Array<EdgeRow | null> = [
    row("endpoint", "Endpoint", r.endpoint || "—", "Endpoint", true),
    row("quoteFormat", "Hardware", kind || r.quoteFormat || "—", "QuoteFormat", false),
    row("build", "Build", r.buildVersion || "—", "Build", true),
    row("codeHash", "CodeHash", r.codeHash || "—", "CodeHash", true),
    row("measurement", "Measurement", measurementText(r.measurement), "Measurement", true),
    row("spki", "Spki", r.peerSpkiSha256 || r.tlsCertSpkiSha256 || "—", "SpkiFull", true),
    row("sessionBind", "SessionBind", r.sessionBindMode || "—", "SessionBind", false),
    r.goldenVersion ? row("goldenVersion", "GoldenVersion", r.goldenVersion, "GoldenVersion", true) : null,
    r.goldenTrustSource ? row("goldenTrust", "GoldenTrustSource", sourceText(r.goldenTrustSource, t), "GoldenTrust", false) : null,
    row("manifestEpoch", "ManifestEpoch", String(r.manifestEpoch ?? 0), "ManifestEpoch", false),
    r.trustSource ? row("trustSource", "TrustSource", sourceText(r.trustSource, t), "TrustSource", false) : null,
    row("collateral", "Collateral", collateralText(r.hardware), "Collateral", false),
    r.githubReleaseUrl ? row("github", "GithubRelease", r.githubReleaseUrl, "Github", true) : null,
    row("when", "VerifiedAt", verifiedAtText(r.verifiedAtUnix, locale), "VerifiedAt", false),
  ];
  return rows.filter((x): x is EdgeRow => x !== null);
}

function row(id: string, label: string, value: string, explain: string, mono: boolean): EdgeRow {
  return { id, labelKey: `settings.quorvelAttest${label}`, value, explainKey: `settings.quorvelAttestExplain${explain}`, mono };
}
