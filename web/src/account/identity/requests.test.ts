import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { startFakeGateway, type FakeGateway } from "../../test/fakeGateway";
import { resetAuthTokenMemoryForTests, setStoredCsrfToken } from "../../bridge/authTokenStorage";
import { clientOriginHeaders, clientVersionRequestHeaders, mergeClientVersionHeaders } from "./headers";
import {
  adoptRegionalApiBase,
  ensureRegionalApiBase,
  gatewayBaseUrl,
  gatewayUrl,
  lacksRegionalApiBase,
  resolveGatewayApiBase,
  setGatewayBaseOverride,
  toOpenAiV1Base,
  usesHostedApi,
} from "./gateway";
import { SkillsClient } from "../../skills/skillsClient";
import { ScheduledTasksClient } from "../../scheduled/scheduledClient";
import { AuthRequestError, authFetch, gatewayReachabilityHint, readAuthJson } from "./authFetch";

const BUILD_BASE = "https://gateway.velmora.app";
let shell: FakeShell | undefined;

afterEach(() => {
  shell?.uninstall();
  shell = undefined;
  resetAuthTokenMemoryForTests();
  localStorage.clear();
  sessionStorage.clear();
});

describe("identification headers", () => {
  test("desktop: the full set in order, client id last", () => {
    shell = installFakeShell();
    const h = clientVersionRequestHeaders();
    expect(Object.keys(h)).toEqual([
      "X-Velmora-Gateway-Version",
      "X-Velmora-Platform-Version",
      "X-Velmora-Client-Version",
      "X-Velmora-Client-Build",
      "X-Velmora-Client-Revision",
      "X-Velmora-Client",
    ]);
    expect(h).toMatchObject({
      "X-Velmora-Gateway-Version": "0.28.0",
      "X-Velmora-Platform-Version": "0.28.0",
      "X-Velmora-Client-Version": "0.28.1",
      "X-Velmora-Client-Build": "28000001",
      "X-Velmora-Client-Revision": "1",
    });
  });

  test("outside the desktop there is no client id", () => {
    expect(clientVersionRequestHeaders()["X-Velmora-Client"]).toBeUndefined();
  });

  test("merging lets identification headers replace same-named ones", () => {
    const merged = mergeClientVersionHeaders({ "x-velmora-client-version": "9.9.9", Accept: "text/plain" });
    expect(merged.Accept).toBe("text/plain");
    expect(merged["X-Velmora-Client-Version"]).toBe("0.28.1");
    expect(Object.keys(merged).filter((k) => k.toLowerCase() === "x-velmora-client-version")).toHaveLength(1);
    expect(clientOriginHeaders()).toEqual({ "X-Velmora-Client-Origin": window.location.origin });
  });
});

describe("gateway base", () => {
  test.each([
    { stored: null, want: BUILD_BASE },
    { stored: `${BUILD_BASE}/v1/`, want: BUILD_BASE },
    { stored: `${BUILD_BASE}/api`, want: `${BUILD_BASE}/api` },
    // Not one of the gateway's regions (stored by an older build, or by hand): never used.
    { stored: "https://eu.gateway.example/v1/", want: BUILD_BASE },
    { stored: "http://127.0.0.1:8787", want: BUILD_BASE },
    { stored: "https://192.168.1.10", want: BUILD_BASE },
  ])("stored $stored → $want", ({ stored, want }) => {
    if (stored) localStorage.setItem("velmora.auth.apiBaseUrl", stored);
    expect(gatewayBaseUrl()).toBe(want);
  });

  test("urls", () => {
    expect(gatewayUrl("api/config")).toBe(`${BUILD_BASE}/api/config`);
    expect(toOpenAiV1Base("https://x.test/")).toBe("https://x.test/v1");
    expect(toOpenAiV1Base("https://x.test/v1")).toBe("https://x.test/v1");
    expect(resolveGatewayApiBase()).toBe(`${BUILD_BASE}/v1`);
  });

  // Only the gateway's own regional bases are adopted from a reply.
  test.each([
    [`${BUILD_BASE}/v1`, true, BUILD_BASE],
    [`${BUILD_BASE}/api/`, true, `${BUILD_BASE}/api`],
    ["https://cn.gateway.example/v1", false, null],
    ["https://gateway.velmora.app.evil.example", false, null],
    ["https://gateway.velmora.app:8443", false, null],
    ["http://gateway.velmora.app", false, null],
    ["http://127.0.0.1:3000", false, null],
    ["https://user:pw@gateway.velmora.app", false, null],
    ["  ", false, null],
  ])("adopting %s from a reply: %s", (url, adopted, stored) => {
    expect(adoptRegionalApiBase(url)).toBe(adopted);
    expect(localStorage.getItem("velmora.auth.apiBaseUrl")).toBe(stored);
  });

  test("in the test world the loopback gateway is the region, and only it", () => {
    setGatewayBaseOverride("http://127.0.0.1:8787/");
    try {
      expect(adoptRegionalApiBase("http://127.0.0.1:9999")).toBe(false);
      expect(adoptRegionalApiBase("http://127.0.0.1:8787")).toBe(true);
      expect(gatewayBaseUrl()).toBe("http://127.0.0.1:8787");
    } finally {
      setGatewayBaseOverride(undefined);
    }
  });

  test("ensure falls back to the region's base, also over a foreign stored one; lacks only when signed in without a base", () => {
    expect(lacksRegionalApiBase(true)).toBe(true);
    expect(lacksRegionalApiBase(false)).toBe(false);
    expect(ensureRegionalApiBase("eu", "http://evil.example")).toBe(true);
    expect(localStorage.getItem("velmora.auth.apiBaseUrl")).toBe(BUILD_BASE);
    localStorage.setItem("velmora.auth.apiBaseUrl", "https://evil.example");
    expect(ensureRegionalApiBase("cn", "https://cn.gateway.example")).toBe(true);
    expect(localStorage.getItem("velmora.auth.apiBaseUrl")).toBe(BUILD_BASE);
    expect(lacksRegionalApiBase(true)).toBe(false);
  });

  // The skills hub and the scheduled tasks take the base every gateway call takes.
  test.each([
    ["skills", (f: typeof fetch) => new SkillsClient(undefined, () => "tok", f).list({ limit: 1 })],
    ["scheduled-task", (f: typeof fetch) => new ScheduledTasksClient(undefined, () => "tok", f).listServerTasks()],
  ])("the %s client sends the token only to the gateway's own base", async (_name, call) => {
    for (const stored of [null, "https://evil.example", "http://127.0.0.1:8080", `${BUILD_BASE}/v1`]) {
      localStorage.clear();
      if (stored) localStorage.setItem("velmora.auth.apiBaseUrl", stored);
      const f = vi.fn(async () => new Response("{}", { status: 200 }));
      await call(f as unknown as typeof fetch);
      const [url, init] = f.mock.calls[0] as unknown as [string, RequestInit];
      expect(new URL(url).origin, String(stored)).toBe(BUILD_BASE);
      expect((init.headers as Record<string, string>).Authorization).toBe("Bearer tok");
    }
  });

  test("hosted features apply on the desktop", () => {
    expect(usesHostedApi()).toBe(false);
    shell = installFakeShell();
    expect(usesHostedApi()).toBe(true);
  });
});

describe("authenticated requests against a fake gateway", () => {
  let gw: FakeGateway;
  beforeAll(async () => {
    gw = await startFakeGateway();
    gw.reply("/api/auth/me", { body: { ok: true } });
  });
  afterAll(() => gw.close());

  test.each([
    { name: "GET never sends the CSRF token", method: "GET", csrf: "c1", auth: undefined, wantCsrf: undefined, wantAuth: "Bearer tok" },
    { name: "POST without a CSRF token sends none", method: "post", csrf: null, auth: undefined, wantCsrf: undefined, wantAuth: "Bearer tok" },
    { name: "POST with a CSRF token sends it", method: "POST", csrf: "c2", auth: undefined, wantCsrf: "c2", wantAuth: "Bearer tok" },
    { name: "a caller's Authorization stays", method: "DELETE", csrf: null, auth: "Bearer mine", wantCsrf: undefined, wantAuth: "Bearer mine" },
  ])("$name", async ({ method, csrf, auth, wantCsrf, wantAuth }) => {
    shell = installFakeShell();
    shell.on("auth_get_access_token", () => "tok");
    if (csrf) setStoredCsrfToken(csrf);
    gw.requests.length = 0;
    const res = await authFetch(`${gw.base}/api/auth/me`, {
      method,
      headers: { "X-Velmora-Client-Version": "spoofed", ...(auth ? { Authorization: auth } : {}) },
    });
    expect(res.status).toBe(200);
    const h = gw.requests[0]!.headers;
    expect(gw.requests[0]!.method).toBe(method.toUpperCase());
    expect(h["x-csrf-token"]).toBe(wantCsrf);
    expect(h.authorization).toBe(wantAuth);
    expect(h["x-velmora-client-version"]).toBe("0.28.1");
    expect(h["x-velmora-client"]).toBe("velmora-desktop-linux");
    expect(h["x-velmora-client-origin"]).toBe(window.location.origin);
  });

  test("concurrent requests share one token load", async () => {
    shell = installFakeShell();
    let loads = 0;
    shell.on("auth_get_access_token", () => {
      loads += 1;
      return new Promise((r) => setTimeout(() => r("tok"), 5));
    });
    await Promise.all([1, 2, 3].map(() => authFetch(`${gw.base}/api/auth/me`)));
    expect(loads).toBe(1);
  });

  test("an unreachable server gives the sign-in text with the reachability hint", async () => {
    const closed = await startFakeGateway();
    await closed.close();
    await expect(authFetch(`${closed.base}/api/auth/me`)).rejects.toThrow(
      `Sign-in couldn't connect. Check your internet connection and try again. A VPN, firewall, or work network may be blocking access. If this keeps happening, open ${BUILD_BASE} in a browser to check whether Velmora is reachable.`,
    );
    expect(gatewayReachabilityHint()).toContain(BUILD_BASE);
  });
});

describe("reading account replies", () => {
  const reply = (status: number, body: string) => new Response(body === "" ? null : body, { status });

  test.each([
    { status: 401, body: { error: { code: "invalid_credentials" } }, message: "invalid_credentials", server: undefined },
    { status: 400, body: { error: "register_failed", message: "Username rejected" }, message: "Username rejected", server: "Username rejected" },
    { status: 403, body: { error: { message: "  locked " } }, message: "locked", server: "locked" },
    { status: 429, body: { message: "slow down" }, message: "slow down", server: "slow down" },
    { status: 500, body: {}, message: "HTTP 500", server: undefined },
    { status: 409, body: { error: "  ", userId: "u-1" }, message: "HTTP 409", server: undefined },
  ])("status $status body $body", async ({ status, body, message, server }) => {
    const err = await readAuthJson(reply(status, JSON.stringify(body))).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(AuthRequestError);
    const e = err as AuthRequestError;
    expect([e.name, e.message, e.status, e.serverMessage]).toEqual(["AuthRequestError", message, status, server]);
  });

  test("user id is carried when it is a text", async () => {
    const e = (await readAuthJson(reply(403, '{"error":"verification_required","userId":"u-7"}')).catch((x) => x)) as AuthRequestError;
    expect(e.userId).toBe("u-7");
  });

  test("an HTML error page gives a plain error with its first 200 characters", async () => {
    const html = `<html>${"x".repeat(300)}</html>`;
    const e = await readAuthJson(reply(502, html)).catch((x: unknown) => x);
    expect(e).not.toBeInstanceOf(AuthRequestError);
    expect((e as Error).message).toBe(html.slice(0, 200));
  });

  test("a success with an empty body fails; otherwise the parsed body", async () => {
    await expect(readAuthJson(reply(204, ""))).rejects.toThrow("HTTP 204: empty response");
    await expect(readAuthJson(reply(200, '{"a":1}'))).resolves.toEqual({ a: 1 });
  });
});

describe("reachability hint without a gateway", () => {
  test("names the local sign-in service", async () => {
    vi.resetModules();
    vi.doMock("../../config/buildConfig", async (orig) => {
      const real = (await orig()) as typeof import("../../config/buildConfig");
      return { BuildConfig: { ...real.BuildConfig, gatewayBase: "" } };
    });
    const mod = await import("./authFetch");
    expect(mod.gatewayReachabilityHint()).toMatch(/local sign-in service is not running/);
    vi.doUnmock("../../config/buildConfig");
  });
});
