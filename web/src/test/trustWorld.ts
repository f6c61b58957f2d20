// The trust code's tests against the fake gateway world: the interface's ports pointed at it,
// the native guarded GET played by an HTTPS client that routes the website's and GitHub's host
// names to loopback and trusts the world's test CA, and the native SEV-SNP check played by a
// reader of the report fields (the signature chain itself is checked in the end-to-end run
// through the real program).
import https from "node:https";
import en from "../i18n/locales/en.json";
import { startGatewayWorld, type GatewayWorld } from "../../../tests/fakes/gateway/index.mjs";
import * as trustRoutes from "../../../tests/fakes/gateway/routes/trust.mjs";
import { configureTrustPorts, resetTrustPorts } from "../trust/ports";
import { resetGoldenDigestsStateForTests } from "../trust/golden";
import { clearEngineTrustBundleCacheForTests } from "../trust/engineTrust";
import { resetTrustStoreStateForTests } from "../trust/store";
import { resetMaintenanceStateForTests } from "../trust/maintenance";
import { decodeBase64Flexible, toHex } from "../trust/bytes";

export const EMBEDDED_ORIGIN = "velmora://localhost";

/** The English text of a key with its {{values}} filled in, as the program's translate does. */
export function enText(key: string, values?: Record<string, string | number>): string {
  let s = (en as Record<string, string>)[key] ?? key;
  for (const [k, v] of Object.entries(values ?? {})) s = s.split(`{{${k}}}`).join(String(v));
  return s;
}

export interface TrustHarness {
  world: GatewayWorld;
  storage: Map<string, string>;
  /** Same-origin files of the program (path -> body); others answer 404. */
  embedded: Map<string, string>;
  /** Replaces the native SEV-SNP answer for one call (then the report reader answers again). */
  snpAnswers: ((args: Record<string, unknown>) => Record<string, unknown>)[];
  invokes: { cmd: string; args: Record<string, unknown> }[];
  setNow(ms: number | null): void;
  close(): Promise<void>;
}

function httpsGet(world: GatewayWorld, url: string): Promise<{ status: number; body: Buffer }> {
  const u = new URL(url);
  const routes: Record<string, number> = {
    [world.hostnames.website]: world.website.port,
    [world.hostnames.github]: world.github.port,
  };
  const port = routes[u.hostname];
  if (u.protocol !== "https:" || port === undefined) return Promise.reject(new Error("url_not_allowed"));
  return new Promise((resolve, reject) => {
    const req = https.request(
      { host: "127.0.0.1", port, path: `${u.pathname}${u.search}`, servername: u.hostname, ca: world.caPem, headers: { Host: u.hostname } },
      (res) => {
        const parts: Buffer[] = [];
        res.on("data", (c: Buffer) => parts.push(c));
        res.on("end", () => resolve({ status: res.statusCode ?? 0, body: Buffer.concat(parts) }));
      },
    );
    req.on("error", reject);
    req.end();
  });
}

/** The fields the native check reports, read from the report inside the quote. */
export function readReportFields(quoteB64: string): Record<string, unknown> {
  const outer = decodeBase64Flexible(quoteB64) ?? new Uint8Array();
  let report = outer;
  try {
    const j = JSON.parse(new TextDecoder().decode(outer)) as { report_b64?: string };
    if (typeof j.report_b64 === "string") report = decodeBase64Flexible(j.report_b64) ?? new Uint8Array();
  } catch {
    /* a raw report */
  }
  if (report.length < 1184) return { ok: false, error: "quote: report too short" };
  return {
    ok: true,
    productName: "Milan",
    launchMeasurementHex: toHex(report.subarray(144, 192)),
    reportDataHex: toHex(report.subarray(80, 144)),
    chipIdHex: toHex(report.subarray(416, 480)),
    policyDebug: false,
    guestSvn: 7,
    error: null,
  };
}

export async function startTrustHarness(options: Record<string, unknown> = {}): Promise<TrustHarness> {
  let fixedNow: number | null = null;
  // Other features' route modules (options.routeModules) are loaded after the trust module.
  const extra = (options.routeModules ?? {}) as Record<string, { setup(world: GatewayWorld, state: any): unknown }>;
  const world = await startGatewayWorld({ ...options, routeModules: { trust: trustRoutes, ...extra }, nowMs: () => fixedNow ?? Date.now() });
  const storage = new Map<string, string>();
  const embedded = new Map<string, string>();
  const snpAnswers: TrustHarness["snpAnswers"] = [];
  const invokes: TrustHarness["invokes"] = [];
  const iface = world.profile.interface as Record<string, any>;
  resetTrustPorts();
  resetGoldenDigestsStateForTests();
  clearEngineTrustBundleCacheForTests();
  resetTrustStoreStateForTests();
  resetMaintenanceStateForTests();
  configureTrustPorts({
    now: () => fixedNow ?? Date.now(),
    isDesktop: () => true,
    origin: () => EMBEDDED_ORIGIN,
    storageGet: (k) => storage.get(k) ?? null,
    storageSet: (k, v) => void storage.set(k, v),
    storageRemove: (k) => void storage.delete(k),
    accessToken: async () => "",
    sleep: async () => {},
    logDiagnostic: () => {},
    fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = String(input);
      if (url.startsWith(`${EMBEDDED_ORIGIN}/`)) {
        const body = embedded.get(url.slice(EMBEDDED_ORIGIN.length));
        return new Response(body ?? "", { status: body === undefined ? 404 : 200 });
      }
      return fetch(url, init);
    }) as typeof fetch,
    invoke: async (cmd, args = {}) => {
      invokes.push({ cmd, args });
      if (cmd === "vrim_client_http_get") {
        const req = (args as { req: { url: string } }).req;
        const got = await httpsGet(world, req.url);
        return { status: got.status, contentType: null, bodyBase64: got.body.toString("base64") };
      }
      if (cmd === "desktop_verify_snp_with_collateral") {
        const planted = snpAnswers.shift();
        return planted ? planted(args) : readReportFields(String(args.quoteB64));
      }
      throw new Error(`unexpected command ${cmd}`);
    },
    deployment: {
      gatewayBase: () => world.urls.gateway,
      websiteBase: iface.website_base,
      githubWebBase: iface.github_web_base,
      githubApiBase: iface.github_api_base,
      githubOwner: iface.github_owner,
      platformBinariesKeyHex: iface.publishing_keys.platform_binaries,
      goldenDigestsKeyHex: iface.publishing_keys.golden_digests,
      maintenanceKeyHex: iface.publishing_keys.maintenance_windows,
    },
  });
  return {
    world,
    storage,
    embedded,
    snpAnswers,
    invokes,
    setNow: (ms) => {
      fixedNow = ms;
    },
    close: async () => {
      resetTrustPorts();
      await world.close();
    },
  };
}
