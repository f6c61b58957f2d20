// Every gateway request of the confidential route and its trust checks carries an access token that
// is refreshed first when it expires within 5 minutes; the engine list is asked once more after a
// sign-in refresh when the gateway refuses the session.
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { startFakeGateway, type FakeGateway } from "../test/fakeGateway";
import { gatewayBase } from "../test/gatewayBaseMock";
import { resetAuthTokenMemoryForTests } from "../bridge/authTokenStorage";
import { isChatUnauthorizedError, resetRefreshForTests } from "../account/session/tokens";
import { clearEngineTrustBundleCacheForTests, fetchEngineTrustBundle } from "../trust/engineTrust";
import { fetchPlatformAttestation } from "../trust/platformTrust";
import { runEngineChallenge } from "../trust/epochEvidence";
import { resetTrustPorts } from "../trust/ports";
import { buildVrimChatRequest } from "./request";
import { fetchConfidentialEngines, loadConfidentialEngines } from "./engines";
import { readDiagnosticsEntries } from "../diagnostics/diagnosticsLog";
import { setHostedSessionActive } from "../bridge/authTokenStorage";
import { mergeClientVersionHeaders } from "../account/identity/headers";
import type { ConfidentialCryptoPort } from "./cryptoPort";

vi.mock("../config/buildConfig", async (orig) => (await import("../test/gatewayBaseMock")).withGatewayBase(await orig()));

const jwt = (expMs: number) => `h.${btoa(JSON.stringify({ exp: Math.floor(expMs / 1000) })).replace(/=+$/, "")}.s`;
const NEAR_EXPIRY = jwt(Date.now() + 2 * 60_000);
const FRESH = jwt(Date.now() + 60 * 60_000);

let gw: FakeGateway;
let shell: FakeShell | undefined;
beforeAll(async () => {
  gw = await startFakeGateway();
  gatewayBase.value = gw.base;
});
afterAll(() => gw.close());
afterEach(() => {
  shell?.uninstall();
  shell = undefined;
  resetAuthTokenMemoryForTests();
  resetRefreshForTests();
  resetTrustPorts();
  clearEngineTrustBundleCacheForTests();
  localStorage.clear();
  gw.requests.length = 0;
});

/** The desktop token store holding `access`, and a gateway whose refresh hands out FRESH. */
function signedInWith(access: string): void {
  shell = installFakeShell();
  const store = { access, refresh: "r-1" };
  shell.on("auth_get_access_token", () => store.access);
  shell.on("auth_get_refresh_token", () => store.refresh);
  shell.on("auth_set_access_token", (a) => ((store.access = String(a.token)), null));
  shell.on("auth_set_refresh_token", (a) => ((store.refresh = String(a.token)), null));
  gw.reply("POST /api/auth/refresh", { body: { accessToken: FRESH, refreshToken: "r-2" } });
}

const port: ConfidentialCryptoPort = {
  kind: "test",
  encryptRequest: async () => ({ envelope: { nonce: "n" }, clientSession: 1, requestEnvelope: { nonce: "n" } }),
  decryptChunk: async () => "",
  freeSession: async () => {},
  verifyEngineTrust: async () => {
    throw new Error("unused");
  },
};
const chatOptions = { apiBase: "", engineId: "e1", tlsClientCertSha256: "", kid: "k", model: "m", messages: [], conversationId: "c", crypto: port };

const bearerOf = (pathPattern: RegExp) => gw.requests.find((r) => pathPattern.test(r.path))?.headers.authorization;

describe("a token close to expiry is refreshed before the request", () => {
  test.each<[string, RegExp, () => Promise<unknown>]>([
    ["engine list", /\/v1\/vrim\/engines$/, () => loadConfidentialEngines(gw.base)],
    ["engine trust bundle", /\/trust$/, () => fetchEngineTrustBundle(gw.base, "e1")],
    ["platform attestation", /\/platform\/attestation$/, () => fetchPlatformAttestation(gw.base)],
    ["engine challenge", /\/challenge$/, () => runEngineChallenge({ gatewayBaseUrl: gw.base, engineId: "e1", requireLocalQuote: true })],
  ])("%s", async (_name, path, call) => {
    signedInWith(NEAR_EXPIRY);
    gw.reply("GET /v1/vrim/engines", { body: [] });
    await call().catch(() => {});
    expect(bearerOf(path)).toBe(`Bearer ${FRESH}`);
    expect(gw.requests[0]!.path).toBe("/api/auth/refresh");
  });

  test("the engine list names the client, as every gateway request does", async () => {
    signedInWith(FRESH);
    gw.reply("GET /v1/vrim/engines", { body: [] });
    await loadConfidentialEngines(gw.base);
    const sent = gw.requests.find((r) => r.path === "/v1/vrim/engines")!.headers;
    for (const [name, value] of Object.entries(mergeClientVersionHeaders({}))) expect(sent[name.toLowerCase()]).toBe(value);
    expect(Object.keys(mergeClientVersionHeaders({})).length).toBeGreaterThan(0);
  });

  test("confidential chat request", async () => {
    signedInWith(NEAR_EXPIRY);
    const built = await buildVrimChatRequest({ ...chatOptions, apiBase: gw.base });
    expect(built.headers.Authorization).toBe(`Bearer ${FRESH}`);
  });

  test("a fresh token is sent as it is, without a refresh", async () => {
    signedInWith(FRESH);
    const built = await buildVrimChatRequest({ ...chatOptions, apiBase: gw.base });
    expect(built.headers.Authorization).toBe(`Bearer ${FRESH}`);
    expect(gw.requests).toHaveLength(0);
  });
});

test("a chat request without any token fails as unauthorized and frees its session", async () => {
  shell = installFakeShell();
  shell.on("auth_get_access_token", () => "");
  shell.on("auth_get_refresh_token", () => "");
  const freed: number[] = [];
  const error = await buildVrimChatRequest({ ...chatOptions, apiBase: gw.base, crypto: { ...port, freeSession: async (id) => void freed.push(id) } }).catch((e) => e);
  expect(isChatUnauthorizedError(error)).toBe(true);
  expect(freed).toEqual([1]);
});

describe("the engine list", () => {
  test("a refused session is refreshed and the list asked once more", async () => {
    signedInWith(FRESH);
    gw.reply("GET /v1/vrim/engines", (req) =>
      req.headers.authorization === "Bearer rotated" ? { body: [{ engine_id: "e1" }] } : { status: 401, body: { error: "unauthorized" } },
    );
    gw.reply("POST /api/auth/refresh", { body: { accessToken: "rotated", refreshToken: "r-2" } });
    expect(await loadConfidentialEngines(gw.base)).toEqual([{ engine_id: "e1" }]);
    expect(gw.requests.map((r) => `${r.method} ${r.path}`)).toEqual(["GET /v1/vrim/engines", "POST /api/auth/refresh", "GET /v1/vrim/engines"]);
  });

  test("a second refusal is passed on as unauthorized", async () => {
    signedInWith(FRESH);
    gw.reply("GET /v1/vrim/engines", { status: 401, body: { error: "unauthorized" } });
    const error = await loadConfidentialEngines(gw.base).catch((e) => e);
    expect(isChatUnauthorizedError(error)).toBe(true);
    expect(gw.requests.filter((r) => r.path === "/v1/vrim/engines")).toHaveLength(2);
  });
});

describe("the engine list's replies", () => {
  const url = () => `${gw.base}/v1/vrim/engines`;
  const warnings = () => readDiagnosticsEntries().filter((e) => e.level === "warn").map((e) => [e.message, e.detail]);
  afterEach(() => sessionStorage.clear());

  const words = (n: number) => "word ".repeat(n).trim();
  test.each([
    ["white space folded", 500, "  lots   of\n\n space  ", "HTTP 500: lots of space"],
    ["120 characters kept whole", 502, "x".repeat(120), `HTTP 502: ${"x".repeat(120)}`],
    ["121 characters cut to 119 and an ellipsis", 502, "x".repeat(121), `HTTP 502: ${"x".repeat(119)}…`],
    ["folding before the cut", 500, words(30), `HTTP 500: ${words(30).slice(0, 119)}…`],
    ["an empty body", 503, "", "HTTP 503"],
    ["a blank body", 404, "  \n ", "HTTP 404"],
  ])("a failed reply: %s", async (_name, status, body, message) => {
    signedInWith(FRESH);
    gw.reply("GET /v1/vrim/engines", { status, body });
    const error = (await loadConfidentialEngines(gw.base).catch((e: unknown) => e)) as Error;
    expect(error.message).toBe(message);
    expect(isChatUnauthorizedError(error)).toBe(false);
    expect(warnings()).toEqual([["vrim engines fetch failed", `${url()} HTTP ${status}`]]);
  });

  test("a failed reply whose body breaks off is reported by its status alone", async () => {
    signedInWith(FRESH);
    gw.reply("GET /v1/vrim/engines", { status: 502, body: "upstream went away ".repeat(20), cut: true });
    const error = (await loadConfidentialEngines(gw.base).catch((e: unknown) => e)) as Error;
    expect(error.message).toBe("HTTP 502");
    expect(warnings()).toEqual([["vrim engines fetch failed", `${url()} HTTP 502`]]);
  });

  test("a refused session is the sign-in error with its usual text", async () => {
    signedInWith(FRESH);
    gw.reply("GET /v1/vrim/engines", { status: 401, body: "no" });
    gw.reply("POST /api/auth/refresh", { status: 401, body: { error: "expired" } });
    const error = (await loadConfidentialEngines(gw.base).catch((e: unknown) => e)) as Error;
    expect(error).toMatchObject({ name: "ChatUnauthorizedError", message: "Your session has expired or is invalid. Sign in again to continue chatting." });
  });

  test.each([
    ["an object", { engines: [] }],
    ["a text", "engines"],
  ])("a list that is %s is refused", async (_name, body) => {
    signedInWith(FRESH);
    gw.reply("GET /v1/vrim/engines", { body: typeof body === "string" ? JSON.stringify(body) : body, headers: { "Content-Type": "application/json" } });
    await expect(loadConfidentialEngines(gw.base)).rejects.toThrow("Unexpected engine list response");
  });

  test("an empty list is logged, a full one is not", async () => {
    signedInWith(FRESH);
    gw.reply("GET /v1/vrim/engines", { body: [] });
    expect(await loadConfidentialEngines(gw.base)).toEqual([]);
    expect(warnings()).toEqual([["vrim engines empty", url()]]);
    localStorage.clear();
    gw.reply("GET /v1/vrim/engines", { body: [{ engine_id: "e1" }] });
    await loadConfidentialEngines(gw.base);
    expect(warnings()).toEqual([]);
  });

  test("the request asks for JSON with the stored token", async () => {
    signedInWith(FRESH);
    gw.reply("GET /v1/vrim/engines", { body: [] });
    await loadConfidentialEngines(gw.base);
    const sent = gw.requests.find((r) => r.path === "/v1/vrim/engines")!.headers;
    expect([sent.accept, sent.authorization]).toEqual(["application/json", `Bearer ${FRESH}`]);
  });

  test("without a token, a cookie session is asked without a bearer; with neither nothing is asked", async () => {
    shell = installFakeShell();
    shell.on("auth_get_access_token", () => "");
    shell.on("auth_get_refresh_token", () => "");
    gw.reply("GET /v1/vrim/engines", { body: [{ engine_id: "e1" }] });
    const error = (await fetchConfidentialEngines(gw.base).catch((e: unknown) => e)) as Error;
    expect(error).toMatchObject({ name: "ChatUnauthorizedError", message: "Sign in to load confidential engines from the gateway." });
    expect(gw.requests).toHaveLength(0);
    setHostedSessionActive(true);
    expect(await fetchConfidentialEngines(gw.base)).toEqual([{ engine_id: "e1" }]);
    expect(gw.requests[0]!.headers.authorization).toBeUndefined();
  });
});
