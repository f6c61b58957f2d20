// The carriers of searches and page fetches and the rule of which address gets the session's
// token: the native command carrier (its argument record and what comes back), the web view's
// fetch against a search service on loopback, the choice between them, and the gateway facts.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { startFakeSearchService, type FakeSearchService } from "../../../tests/fakes/search-service.mjs";
import { setGatewayBaseOverride } from "../account/identity/gateway";
import { CSRF_KEY, HOSTED_SESSION_KEY, resetAuthTokenMemoryForTests, setStoredAccessToken } from "../bridge/authTokenStorage";
import { resetRefreshForTests } from "../account/session/tokens";
import { installFakeShell } from "../test/fakeShell";
import { fakeGatewayForFile } from "../test/gatewayBaseMock";
import { configureTransportPorts } from "../transport/runtimePorts";
import {
  SearchTransportError,
  abortError,
  decodeUtf8,
  fetchSearchHttp,
  gatewayFacts,
  gatewayRoot,
  isAbortError,
  mayCarryAccessToken,
  nativeSearchHttp,
  searchHttp,
  setGatewayFacts,
  setSearchHttp,
} from "./http";

vi.mock("../config/buildConfig", async (orig) => (await import("../test/gatewayBaseMock")).withGatewayBase(await orig()));
const gw = fakeGatewayForFile({ beforeAll, afterAll });

type Call = [string, Record<string, unknown>];

/** A native command caller that records each call and answers from `answer`. */
function recordingInvoke(answer: (cmd: string) => unknown) {
  const calls: Call[] = [];
  const invoke = (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    const a = answer(cmd);
    return a instanceof Promise ? a : Promise.resolve(a);
  };
  return { calls, invoke };
}

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
const aborted = () => {
  const c = new AbortController();
  c.abort();
  return c.signal;
};

describe("the native carrier", () => {
  it.each([
    ["only an address", { url: "https://s.test/a" }, { url: "https://s.test/a", allowPrivate: false, headers: {} }],
    [
      "every option, times and sizes rounded",
      { url: "http://127.0.0.1:9/s", headers: { A: "1" }, allowPrivate: true, timeoutMs: 1500.6, maxBytes: 2047.4 },
      { url: "http://127.0.0.1:9/s", allowPrivate: true, headers: { A: "1" }, timeoutMs: 1501, maxBytes: 2047 },
    ],
    ["negative limits become 0", { url: "https://s.test/", timeoutMs: -5, maxBytes: -1 }, { url: "https://s.test/", allowPrivate: false, headers: {}, timeoutMs: 0, maxBytes: 0 }],
    ["a truthy but not true private flag is no permission", { url: "https://s.test/", allowPrivate: "yes" as unknown as boolean }, { url: "https://s.test/", allowPrivate: false, headers: {} }],
  ])("GET sends %s", async (_name, req, sent) => {
    const { calls, invoke } = recordingInvoke(() => ({ status: 200, bodyBase64: "" }));
    await nativeSearchHttp(invoke).get(req);
    expect(calls).toEqual([["vrim_client_http_get", { req: sent }]]);
  });

  it.each([
    ["a body and a type", { status: 203, contentType: "text/html", bodyBase64: b64([0x68, 0xc3, 0xa9, 0x00, 0xff]) }, { status: 203, contentType: "text/html", bytes: [0x68, 0xc3, 0xa9, 0x00, 0xff] }],
    ["no type and no body", { status: 204 }, { status: 204, contentType: null, bytes: [] }],
    ["a null type", { status: 200, contentType: null, bodyBase64: b64([1]) }, { status: 200, contentType: null, bytes: [1] }],
  ])("GET answers with %s", async (_name, answer, want) => {
    const { invoke } = recordingInvoke(() => answer);
    const res = await nativeSearchHttp(invoke).get({ url: "https://s.test/" });
    expect({ ...res, bytes: [...res.bytes] }).toEqual(want);
  });

  it.each([
    ["a body and a type", { status: 201, contentType: "application/json", body: "[1]" }, { status: 201, contentType: "application/json", body: "[1]" }],
    ["no type and no body", { status: 500 }, { status: 500, contentType: null, body: "" }],
  ])("POST sends the address, headers and body and answers with %s", async (_name, answer, want) => {
    const { calls, invoke } = recordingInvoke(() => answer);
    const res = await nativeSearchHttp(invoke).post({ url: "https://s.test/p", headers: { "X-Api-Key": "k" }, body: '{"query":"q"}' });
    expect(calls).toEqual([["vrim_client_http_post", { req: { url: "https://s.test/p", headers: { "X-Api-Key": "k" }, body: '{"query":"q"}' } }]]);
    expect(res).toEqual(want);
  });

  it.each([
    ["an Error", new Error("fetch_blocked: private address"), "fetch_blocked: private address"],
    ["a text", "connection refused", "connection refused"],
    ["anything else", { code: 7 }, "[object Object]"],
  ])("a failed command (%s) becomes a transport error carrying its text", async (_name, failure, text) => {
    const { invoke } = recordingInvoke(() => Promise.reject(failure));
    for (const call of [() => nativeSearchHttp(invoke).get({ url: "https://s.test/" }), () => nativeSearchHttp(invoke).post({ url: "https://s.test/", headers: {}, body: "" })]) {
      const err = (await call().catch((e: unknown) => e)) as SearchTransportError;
      expect(err).toBeInstanceOf(SearchTransportError);
      expect(err).toBeInstanceOf(TypeError);
      expect(err.name).toBe("SearchTransportError");
      expect(err.message).toBe(text);
      expect(err.detail).toBe(text);
    }
  });

  it("a cancel ends the wait at once, before or during the command", async () => {
    const never = recordingInvoke(() => new Promise(() => {}));
    const http = nativeSearchHttp(never.invoke);
    await expect(http.get({ url: "https://s.test/", signal: aborted() })).rejects.toMatchObject({ name: "AbortError" });
    await expect(http.post({ url: "https://s.test/", headers: {}, body: "", signal: aborted() })).rejects.toMatchObject({ name: "AbortError" });
    const c = new AbortController();
    const pending = [http.get({ url: "https://s.test/", signal: c.signal }), http.post({ url: "https://s.test/", headers: {}, body: "", signal: c.signal })];
    c.abort();
    for (const p of pending) await expect(p).rejects.toMatchObject({ name: "AbortError" });
  });
});

describe("the web view's fetch against a search service", () => {
  let svc: FakeSearchService;
  beforeAll(async () => {
    svc = await startFakeSearchService({ pageBase: "https://pages.velmora.test" });
  });
  afterAll(() => svc.close());
  afterEach(() => {
    svc.requests.length = 0;
  });

  /** fetch, recording what each call asked for. */
  const recordingFetch = () => {
    const inits: RequestInit[] = [];
    const impl = ((url: string, init: RequestInit) => {
      inits.push(init);
      return fetch(url, init);
    }) as typeof fetch;
    return { inits, impl };
  };

  it("GET sends the headers without cookies and answers status, type and the raw bytes", async () => {
    const { inits, impl } = recordingFetch();
    const http = fetchSearchHttp(impl);
    const res = await http.get({ url: `${svc.url}/search?q=rust`, headers: { "X-Subscription-Token": "tok-1" } });
    expect(res.status).toBe(200);
    expect(res.contentType).toBe("application/json");
    expect(JSON.parse(decodeUtf8(res.bytes))).toEqual({ results: [expect.objectContaining({ link: "https://pages.velmora.test/rust-1" }), expect.anything()] });
    expect(svc.requests[0]).toMatchObject({ method: "GET", path: "/search", q: "rust" });
    expect(svc.requests[0]!.headers["x-subscription-token"]).toBe("tok-1");
    expect(inits[0]).toMatchObject({ method: "GET", credentials: "omit" });
    expect(inits[0]).not.toHaveProperty("signal");
    const missing = await http.get({ url: `${svc.url}/nothing` });
    expect(missing.status).toBe(404);
  });

  it("GET refuses a body over its size limit and takes one at it", async () => {
    const http = fetchSearchHttp();
    const size = (await http.get({ url: `${svc.url}/search?q=size` })).bytes.length;
    expect((await http.get({ url: `${svc.url}/search?q=size`, maxBytes: size })).bytes.length).toBe(size);
    const over = await http.get({ url: `${svc.url}/search?q=size`, maxBytes: size - 1 }).catch((e: unknown) => e);
    expect(over).toBeInstanceOf(SearchTransportError);
    expect((over as Error).message).toBe("response_too_large");
  });

  it("POST sends method, headers and body without cookies and answers the text", async () => {
    const { inits, impl } = recordingFetch();
    const res = await fetchSearchHttp(impl).post({ url: `${svc.url}/search`, headers: { "Content-Type": "application/json", "X-Api-Key": "k-2" }, body: '{"q":"zig"}' });
    expect(res.status).toBe(200);
    expect(res.contentType).toBe("application/json");
    expect(JSON.parse(res.body).results[0].name).toBe("zig — source 1");
    expect(svc.requests[0]).toMatchObject({ method: "POST", body: '{"q":"zig"}', q: "zig" });
    expect(svc.requests[0]!.headers["x-api-key"]).toBe("k-2");
    expect(inits[0]).toMatchObject({ method: "POST", credentials: "omit" });
  });

  it("a cancelled signal reaches the fetch", async () => {
    const http = fetchSearchHttp();
    await expect(http.get({ url: `${svc.url}/search?q=a`, signal: aborted() })).rejects.toMatchObject({ name: "AbortError" });
    await expect(http.post({ url: `${svc.url}/search`, headers: {}, body: "{}", signal: aborted() })).rejects.toMatchObject({ name: "AbortError" });
    expect(svc.requests).toHaveLength(0);
  });

  it("the carrier in use: a set one, else the native commands inside the desktop program, else fetch", async () => {
    const { calls, invoke } = recordingInvoke(() => ({ status: 200, bodyBase64: b64([0x5b, 0x5d]) }));
    const win = window as { __VELMORA_DESKTOP__?: unknown };
    try {
      configureTransportPorts({ invoke });
      win.__VELMORA_DESKTOP__ = true;
      await searchHttp().get({ url: `${svc.url}/search?q=native` });
      expect(calls.map((c) => c[0])).toEqual(["vrim_client_http_get"]);
      expect(svc.requests).toHaveLength(0);

      const own = nativeSearchHttp(invoke);
      setSearchHttp(own);
      expect(searchHttp()).toBe(own);
      setSearchHttp(null);

      delete win.__VELMORA_DESKTOP__;
      await searchHttp().get({ url: `${svc.url}/search?q=web` });
      expect(calls).toHaveLength(1);
      expect(svc.requests.map((r) => r.q)).toEqual(["web"]);
    } finally {
      delete win.__VELMORA_DESKTOP__;
      configureTransportPorts({ invoke: null });
      setSearchHttp(null);
    }
  });
});

describe("which address may carry the session's token", () => {
  afterEach(() => setGatewayFacts(null));

  it.each([
    ["https://gw.velmora.test/v1", "https://gw.velmora.test/api/search", true],
    ["https://gw.velmora.test/v1", "https://gw.velmora.test:443/api/search/admit", true],
    ["https://gw.velmora.test/v1", "http://gw.velmora.test/api/search", false],
    ["https://gw.velmora.test/v1", "https://gw.velmora.test:8443/api/search", false],
    ["https://gw.velmora.test/v1", "https://gw.velmora.test.evil.test/api/search", false],
    ["https://gw.velmora.test/v1", "https://search.example.com/s", false],
    ["https://gw.velmora.test/v1", "/api/search", false],
    ["https://gw.velmora.test/v1", "not a url", false],
    ["", "https://gw.velmora.test/api/search", false],
    ["", "not a url", false],
    ["ftp://127.0.0.1", "ftp://127.0.0.1/api/search", false],
    ["http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/api/search", true],
    ["http://localhost:8080", "http://localhost:8080/api/search", true],
    ["http://[::1]:8080", "http://[::1]:8080/api/search", true],
    ["http://127.0.0.2:8080", "http://127.0.0.2:8080/api/search", false],
    ["http://10.0.0.5", "http://10.0.0.5/api/search", false],
    ["http://gw.velmora.test", "http://gw.velmora.test/api/search", false],
  ])("gateway %j, address %j: %s", (base, url, may) => {
    setGatewayFacts({ apiBase: () => base });
    expect(mayCarryAccessToken(url)).toBe(may);
  });

  it.each([
    ["https://gw.velmora.test/v1", "https://gw.velmora.test"],
    ["https://gw.velmora.test/api/v1", "https://gw.velmora.test/api"],
    ["https://gw.velmora.test/v1/x", "https://gw.velmora.test/v1/x"],
    ["https://gw.velmora.test/v10", "https://gw.velmora.test/v10"],
    ["https://gw.velmora.test", "https://gw.velmora.test"],
  ])("the root of %s is %s", (base, root) => {
    setGatewayFacts({ apiBase: () => base });
    expect(gatewayRoot()).toBe(root);
  });
});

describe("the gateway facts", () => {
  afterEach(() => {
    setGatewayFacts(null);
    setGatewayBaseOverride(undefined);
    setStoredAccessToken(undefined);
    sessionStorage.clear();
  });

  it("by default come from the gateway address, the token store and the session", async () => {
    setGatewayBaseOverride("https://gw.velmora.test/v1");
    setStoredAccessToken("tok-default");
    sessionStorage.setItem(CSRF_KEY, "csrf-1");
    sessionStorage.setItem(HOSTED_SESSION_KEY, "1");
    const g = gatewayFacts();
    expect(g.apiBase()).toBe("https://gw.velmora.test/v1");
    expect(gatewayRoot()).toBe("https://gw.velmora.test");
    expect(g.accessToken()).toBe("tok-default");
    expect(g.csrfToken()).toBe("csrf-1");
    expect(g.hostedActive()).toBe(true);
    const headers = g.identificationHeaders({ "Content-Type": "application/json" });
    expect(headers["Content-Type"]).toBe("application/json");
    expect(headers["X-Velmora-Client-Version"]).toEqual(expect.any(String));
    await expect(g.refresh()).resolves.toBeUndefined();

    setStoredAccessToken(undefined);
    sessionStorage.clear();
    expect([g.accessToken(), g.csrfToken(), g.hostedActive()]).toEqual([null, null, false]);
  });

  it("the default refresh renews an access token the session can no longer use", async () => {
    const shell = installFakeShell();
    const store = { access: "opaque-old", refresh: "r-1" };
    shell.on("auth_get_access_token", () => store.access);
    shell.on("auth_get_refresh_token", () => store.refresh);
    shell.on("auth_set_access_token", (a) => ((store.access = String(a.token)), null));
    shell.on("auth_set_refresh_token", (a) => ((store.refresh = String(a.token)), null));
    const exp = Math.floor(Date.now() / 1000) + 3600;
    const fresh = `h.${btoa(JSON.stringify({ exp })).replace(/=+$/, "")}.s`;
    gw.current.reply("POST /api/auth/refresh", { body: { accessToken: fresh } });
    try {
      await gatewayFacts().refresh();
      expect(gatewayFacts().accessToken()).toBe(fresh);
      expect(gw.current.requests.map((r) => `${r.method} ${r.path}`)).toContain("POST /api/auth/refresh");
    } finally {
      shell.uninstall();
      resetAuthTokenMemoryForTests();
      resetRefreshForTests();
      localStorage.clear();
    }
  });

  it("a fresh load has the same defaults and failure texts", async () => {
    vi.resetModules();
    const fresh = await import("./http");
    const gateway = await import("../account/identity/gateway");
    const tokens = await import("../bridge/authTokenStorage");
    gateway.setGatewayBaseOverride("https://gw.velmora.test/v1");
    tokens.setStoredAccessToken("tok-fresh");
    sessionStorage.setItem(CSRF_KEY, "csrf-2");
    sessionStorage.setItem(HOSTED_SESSION_KEY, "1");
    try {
      const g = fresh.gatewayFacts();
      expect([g.apiBase(), g.accessToken(), g.csrfToken(), g.hostedActive()]).toEqual(["https://gw.velmora.test/v1", "tok-fresh", "csrf-2", true]);
      expect(g.identificationHeaders({})["X-Velmora-Client-Version"]).toEqual(expect.any(String));
      await expect(g.refresh()).resolves.toBeUndefined();
      const err = (await fresh
        .nativeSearchHttp(() => Promise.reject(new Error("fetch_blocked: private address")))
        .get({ url: "https://s.test/" })
        .catch((e: unknown) => e)) as Error;
      expect(err.message).toBe("fetch_blocked: private address");
    } finally {
      gateway.setGatewayBaseOverride(undefined);
      tokens.setStoredAccessToken(undefined);
      sessionStorage.clear();
    }
  });

  it("set facts replace only the ones given, and null brings back the defaults", () => {
    setGatewayBaseOverride("https://gw.velmora.test/v1");
    setGatewayFacts({ accessToken: () => "tok-set" });
    expect(gatewayFacts().accessToken()).toBe("tok-set");
    expect(gatewayFacts().apiBase()).toBe("https://gw.velmora.test/v1");
    setGatewayFacts(null);
    expect(gatewayFacts().accessToken()).toBeNull();
  });
});

describe("small helpers", () => {
  it.each([
    ["the carrier's abort", () => abortError(), true],
    ["an Error named AbortError", () => Object.assign(new Error("x"), { name: "AbortError" }), true],
    ["another DOMException", () => new DOMException("t", "TimeoutError"), false],
    ["a TypeError", () => new TypeError("failed"), false],
    ["a look-alike object", () => ({ name: "AbortError" }), false],
    ["a text", () => "AbortError", false],
  ])("%s is an abort: %s", (_name, err, yes) => {
    expect(isAbortError(err())).toBe(yes);
  });

  it("the abort is a DOMException with the usual name and text", () => {
    expect(abortError()).toBeInstanceOf(DOMException);
    expect(abortError().message).toBe("Aborted");
  });

  it("text is decoded as UTF-8, invalid bytes replaced instead of failing", () => {
    expect(decodeUtf8(new Uint8Array([0x68, 0xc3, 0xa9, 0xff]))).toBe("hé\uFFFD");
  });
});
