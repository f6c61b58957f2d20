import { afterEach, beforeEach, describe, expect, test } from "vitest";
import {
  clearAuthClientStorage,
  getStoredAccessToken,
  getStoredRefreshToken,
  hydrateAccessTokenFromSecureStore,
  isHostedSessionActive,
  loadStoredRefreshToken,
  readCsrfTokenFromDocument,
  resetAuthTokenMemoryForTests,
  sanitizeRegionalApiBaseUrl,
  setHostedSessionActive,
  setStoredAccessToken,
  setStoredCsrfToken,
  setStoredRefreshToken,
  getStoredRegionalApiBaseUrl,
  setStoredRegionalApiBaseUrl,
} from "./authTokenStorage";
import { installFakeShell, type FakeShell } from "../test/fakeShell";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});
afterEach(() => {
  shell.uninstall();
  resetAuthTokenMemoryForTests();
  localStorage.clear();
  sessionStorage.clear();
  document.cookie = "velmora_csrf=; expires=Thu, 01 Jan 1970 00:00:00 GMT";
});

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("access token", () => {
  test("three simultaneous loads make one native call and share its answer", async () => {
    let release!: (v: string) => void;
    shell.on("auth_get_access_token", () => new Promise((r) => (release = r)));
    const loads = [hydrateAccessTokenFromSecureStore(), hydrateAccessTokenFromSecureStore(), hydrateAccessTokenFromSecureStore()];
    release("  tok-1 ");
    expect(await Promise.all(loads)).toEqual(["tok-1", "tok-1", "tok-1"]);
    expect(shell.calls.filter((c) => c.cmd === "auth_get_access_token")).toHaveLength(1);
    // the next call loads again
    shell.on("auth_get_access_token", () => "tok-2");
    expect(await hydrateAccessTokenFromSecureStore()).toBe("tok-2");
    expect(shell.calls.filter((c) => c.cmd === "auth_get_access_token")).toHaveLength(2);
  });

  type Slot = [string, () => Promise<string | null>, (t: string) => void, () => string | null, string];
  test.each<Slot>([
    ["access", hydrateAccessTokenFromSecureStore, (t: string): void => setStoredAccessToken(t), getStoredAccessToken, "auth_get_access_token"],
    ["refresh", loadStoredRefreshToken, (t: string): void => void setStoredRefreshToken(t), getStoredRefreshToken, "auth_get_refresh_token"],
  ])("a %s token stored while a load reads the native store is not replaced by the older answer", async (_kind, load, store, get, cmd) => {
    let release!: (v: string) => void;
    shell.on(cmd, () => new Promise((r) => (release = r)));
    shell.on(cmd.replace("get", "set"), () => null);
    const loading = load();
    store("rotated");
    release("before-rotation");
    expect(await loading).toBe("rotated");
    expect(get()).toBe("rotated");
  });

  test.each([
    { name: "white space", native: () => "   ", legacy: " old ", want: "old" },
    { name: "null", native: () => null, legacy: "old", want: "old" },
    { name: "rejection", native: () => { throw "keyring locked"; }, legacy: undefined, want: null },
    { name: "a token wins over the legacy entry", native: () => "new", legacy: "old", want: "new" },
  ])("native answer $name", async ({ native, legacy, want }) => {
    shell.on("auth_get_access_token", native);
    if (legacy !== undefined) localStorage.setItem("velmora.auth.accessToken", legacy);
    expect(await hydrateAccessTokenFromSecureStore()).toBe(want);
    expect(getStoredAccessToken()).toBe(want);
  });

  test("storing removes the legacy entry, answers at once and does not wait for the native store", async () => {
    localStorage.setItem("velmora.auth.accessToken", "legacy");
    shell.on("auth_set_access_token", () => new Promise(() => {}));
    setStoredAccessToken("fresh");
    expect(getStoredAccessToken()).toBe("fresh");
    expect(localStorage.getItem("velmora.auth.accessToken")).toBeNull();
    expect(shell.calls.at(-1)).toEqual({ cmd: "auth_set_access_token", args: { token: "fresh" } });
  });

  test("clearing sends an empty token and a native failure is ignored", async () => {
    shell.on("auth_set_access_token", () => { throw "store failed"; });
    setStoredAccessToken("x");
    setStoredAccessToken(null);
    await tick();
    expect(shell.calls.at(-1)).toEqual({ cmd: "auth_set_access_token", args: { token: "" } });
    expect(getStoredAccessToken()).toBeNull();
  });

});

describe("refresh token", () => {
  test("store waits for the native write, ignores its failure and keeps memory", async () => {
    let done = false;
    shell.on("auth_set_refresh_token", () => new Promise((_, reject) => setTimeout(() => { done = true; reject("disk full"); }, 5)));
    localStorage.setItem("velmora.auth.refreshToken", "legacy");
    await setStoredRefreshToken("r1");
    expect(done).toBe(true);
    expect(getStoredRefreshToken()).toBe("r1");
    expect(localStorage.getItem("velmora.auth.refreshToken")).toBeNull();
  });

  test("load falls back to the legacy entry", async () => {
    shell.on("auth_get_refresh_token", () => "");
    localStorage.setItem("velmora.auth.refreshToken", "legacy-r");
    expect(await loadStoredRefreshToken()).toBe("legacy-r");
  });
});

describe("sign-out clearing", () => {
  test("clears memory and session values at once and waits for both native clears", async () => {
    shell.on("auth_set_access_token", () => null);
    shell.on("auth_set_refresh_token", () => null);
    setStoredAccessToken("a");
    await setStoredRefreshToken("r");
    localStorage.setItem("velmora.auth.apiBaseUrl", "https://eu.example.test");
    setHostedSessionActive(true);
    setStoredCsrfToken("c");
    const done = clearAuthClientStorage();
    expect(getStoredAccessToken()).toBeNull();
    expect(getStoredRefreshToken()).toBeNull();
    expect(localStorage.getItem("velmora.auth.apiBaseUrl")).toBeNull();
    expect(isHostedSessionActive()).toBe(false);
    expect(sessionStorage.getItem("velmora.auth.csrf")).toBeNull();
    await expect(done).resolves.toBeUndefined();
    const clears = shell.calls.slice(-2).map((c) => [c.cmd, c.args.token]);
    expect(clears).toEqual([["auth_set_access_token", ""], ["auth_set_refresh_token", ""]]);
  });

  test("reports a failed native clear instead of claiming success", async () => {
    shell.on("auth_set_access_token", () => null);
    shell.on("auth_set_refresh_token", () => { throw "Secret Service unavailable"; });
    await expect(clearAuthClientStorage()).rejects.toThrow("Secret Service unavailable");
    expect(getStoredRefreshToken()).toBeNull();
  });

  test("a caller that does not wait raises no unhandled rejection", async () => {
    shell.on("auth_set_access_token", () => { throw "locked"; });
    shell.on("auth_set_refresh_token", () => null);
    const unhandled: unknown[] = [];
    const onUnhandled = (e: unknown) => unhandled.push(e);
    process.on("unhandledRejection", onUnhandled);
    try {
      void clearAuthClientStorage();
      await new Promise((r) => setTimeout(r, 20));
    } finally {
      process.off("unhandledRejection", onUnhandled);
    }
    expect(unhandled).toEqual([]);
  });
});

describe("regional API base", () => {
  test.each([
    ["https://eu.example.test/v1/", "https://eu.example.test"],
    ["  https://eu.example.test:8443/api/v1?x=1#f ", "https://eu.example.test:8443/api"],
    ["http://127.0.0.1:3000///", "http://127.0.0.1:3000"],
    ["https://user@eu.example.test", null],
    ["https://:pw@eu.example.test", null],
    ["ftp://eu.example.test", null],
    ["eu.example.test", null],
    ["   ", null],
  ])("%s cleans to %s", (input, want) => {
    expect(sanitizeRegionalApiBaseUrl(input)).toBe(want);
  });

  test("set stores the cleaned value and removes the key for an unclean one", () => {
    setStoredRegionalApiBaseUrl("https://cn.example.test/v1");
    expect(localStorage.getItem("velmora.auth.apiBaseUrl")).toBe("https://cn.example.test");
    setStoredRegionalApiBaseUrl("javascript:alert(1)");
    expect(localStorage.getItem("velmora.auth.apiBaseUrl")).toBeNull();
    localStorage.setItem("velmora.auth.apiBaseUrl", "not a url");
    expect(getStoredRegionalApiBaseUrl()).toBeNull();
  });
});

describe("CSRF token and session flag", () => {
  test("session value first, then the decoded cookie", () => {
    expect(readCsrfTokenFromDocument()).toBeNull();
    document.cookie = "velmora_csrf=a%2Bb%3D";
    expect(readCsrfTokenFromDocument()).toBe("a+b=");
    setStoredCsrfToken("  from-session ");
    expect(readCsrfTokenFromDocument()).toBe("from-session");
    setStoredCsrfToken("   ");
    expect(sessionStorage.getItem("velmora.auth.csrf")).toBeNull();
  });

  test("the hosted-session flag is true only for exactly 1", () => {
    sessionStorage.setItem("velmora.auth.hostedSession", "true");
    expect(isHostedSessionActive()).toBe(false);
    setHostedSessionActive(true);
    expect(sessionStorage.getItem("velmora.auth.hostedSession")).toBe("1");
    setHostedSessionActive(false);
    expect(sessionStorage.getItem("velmora.auth.hostedSession")).toBeNull();
  });
});
