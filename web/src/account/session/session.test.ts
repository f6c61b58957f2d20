import { describe, expect, test, vi } from "vitest";
import { startFakeGateway } from "../../test/fakeGateway";
import { gatewayBase } from "../../test/gatewayBaseMock";
import { authWorldForEachTest } from "../../test/authWorld";
import { getStoredAccessToken, getStoredRefreshToken } from "../../bridge/authTokenStorage";
import {
  accessTokenExpiry,
  accessTokenNeedsRefresh,
  ChatUnauthorizedError,
  ensureFreshAccessToken,
  isUnauthorizedError,
  refreshStoredSession,
  restoreSession,
  restoreSignedInUser,
} from "./tokens";
import { formatAuthError } from "./authErrors";
import { logoutAccount } from "../client/authClient";

vi.mock("../../config/buildConfig", async (orig) => (await import("../../test/gatewayBaseMock")).withGatewayBase(await orig()));

const jwt = (expSeconds: number | string) =>
  `h.${btoa(JSON.stringify({ exp: expSeconds })).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "")}.s`;
const inMinutes = (m: number) => Math.floor((Date.now() + m * 60_000) / 1000);

const world = authWorldForEachTest();
const desktopWith = (access: string, refresh: string) => world.desktopWith({ access, refresh });

describe("token expiry", () => {
  test.each([
    { name: "exp 4 minutes ahead needs a refresh", token: jwt(inMinutes(4)), needs: true },
    { name: "exp 6 minutes ahead does not", token: jwt(inMinutes(6)), needs: false },
    { name: "an opaque token always does", token: "opaque-token", needs: true },
    { name: "a text exp counts as unreadable", token: jwt("9999999999"), needs: true },
    { name: "an empty token does", token: "  ", needs: true },
  ])("$name", ({ token, needs }) => {
    expect(accessTokenNeedsRefresh(token)).toBe(needs);
  });

  test("exp is read from URL-safe base64 in milliseconds", () => {
    expect(accessTokenExpiry(jwt(1_700_000_000))).toBe(1_700_000_000_000);
    expect(accessTokenExpiry("a.b")).toBeUndefined();
  });
});

describe("refresh", () => {
  test("concurrent callers share one POST /refresh; a reply without refresh token keeps the old one", async () => {
    desktopWith("opaque-old", "r-1");
    let hits = 0;
    world.gw.reply("POST /api/auth/refresh", (req) => {
      hits++;
      expect(JSON.parse(req.body)).toEqual({ refreshToken: "r-1" });
      expect(req.headers.authorization).toBeUndefined();
      return { body: { accessToken: jwt(inMinutes(60)) } };
    });
    const results = await Promise.all([ensureFreshAccessToken(), refreshStoredSession(), ensureFreshAccessToken()]);
    expect(results).toEqual([true, true, true]);
    expect(hits).toBe(1);
    expect(getStoredRefreshToken()).toBe("r-1");
    expect(accessTokenNeedsRefresh(getStoredAccessToken())).toBe(false);
    // The shared result is cleared once settled: a later refresh asks again.
    await refreshStoredSession();
    expect(hits).toBe(2);
  });

  test("without a refresh token no request is made", async () => {
    desktopWith("opaque", "");
    expect(await refreshStoredSession()).toBe(false);
    expect(world.gw.requests).toHaveLength(0);
  });

  test("a failed refresh keeps the stored tokens", async () => {
    desktopWith("opaque", "r-bad");
    world.gw.reply("POST /api/auth/refresh", { status: 401, body: { error: "unauthorized" } });
    expect(await ensureFreshAccessToken()).toBe(false);
    expect(getStoredAccessToken()).toBe("opaque");
    expect(getStoredRefreshToken()).toBe("r-bad");
  });

  test("an expired token with a valid refresh token restores the user with one refresh and one /me", async () => {
    desktopWith(jwt(inMinutes(-1)), "r-ok");
    const fresh = jwt(inMinutes(60));
    world.gw.reply("POST /api/auth/refresh", { body: { accessToken: fresh, refreshToken: "r-2" } });
    world.gw.reply("GET /api/auth/me", (req) =>
      req.headers.authorization === `Bearer ${fresh}` ? { body: { id: "u1", verificationStatus: "verified" } } : { status: 401, body: { error: "unauthorized" } },
    );
    const user = await restoreSignedInUser();
    expect(user?.id).toBe("u1");
    expect(world.gw.requests.map((r) => `${r.method} ${r.path}`)).toEqual(["POST /api/auth/refresh", "GET /api/auth/me"]);
    expect(getStoredRefreshToken()).toBe("r-2");
  });
});

describe("start-up check", () => {
  // Only the gateway's own refusal signs a user out; a start without the gateway keeps the
  // sign-in for the next check.
  test.each([
    { name: "a refused token and a refused refresh", me: 401, refresh: 401, unreachable: false },
    { name: "a refused token and a refresh the gateway fails", me: 401, refresh: 503, unreachable: true },
    { name: "a gateway that fails", me: 502, refresh: 502, unreachable: true },
  ] as const)("$name: unreachable=$unreachable", async ({ me, refresh, unreachable }) => {
    desktopWith("opaque", "r-1");
    world.gw.reply("GET /api/auth/me", { status: me, body: { error: "x" } });
    world.gw.reply("POST /api/auth/refresh", { status: refresh, body: { error: "x" } });
    const outcome = await restoreSession();
    expect(outcome.user).toBeUndefined();
    expect(outcome.unreachable).toBe(unreachable);
  });

  test("no gateway at all: nothing is known, and the stored tokens stay", async () => {
    desktopWith("opaque", "r-1");
    const closed = await startFakeGateway();
    await closed.close();
    gatewayBase.value = closed.base;
    try {
      expect(await restoreSession()).toEqual({ unreachable: true, mark: expect.any(Number) });
    } finally {
      gatewayBase.value = world.gw.base;
    }
    expect(getStoredAccessToken()).toBe("opaque");
    expect(getStoredRefreshToken()).toBe("r-1");
  });
});

describe("sign-out", () => {
  test("offline sign-out still forgets the tokens and passes the error on", async () => {
    desktopWith("tok", "ref");
    const closed = await startFakeGateway();
    await closed.close();
    gatewayBase.value = closed.base;
    try {
      await expect(logoutAccount()).rejects.toThrow();
    } finally {
      gatewayBase.value = world.gw.base;
    }
    expect(getStoredAccessToken()).toBeNull();
    expect(getStoredRefreshToken()).toBeNull();
    expect(world.shell!.calls.filter((c) => c.cmd === "auth_set_refresh_token").map((c) => c.args.token)).toEqual([""]);
  });
});

describe("isUnauthorizedError", () => {
  test.each([
    ["HTTP 401: nope", true],
    ["  http   401", true],
    ["Unauthorized", true],
    ["GET https://g.example/v1/vrim/engines: 401", true],
    ["bearer token rejected (401)", true],
    ["Please sign in (401)", true],
    ["HTTP 4010: odd", false],
    ["error 401 happened", false],
    ["HTTP 500: 4012", false],
  ])("%s → %s", (message, want) => {
    expect(isUnauthorizedError(new Error(message))).toBe(want);
  });
  test("a ChatUnauthorizedError always is", () => {
    expect(isUnauthorizedError(new ChatUnauthorizedError("anything"))).toBe(true);
  });
});

describe("formatAuthError", () => {
  const t = (k: string) => `<${k}>`;
  test.each([
    ["invalid_credentials", undefined, "<auth.errors.invalidCredentials>"],
    ["invalid_password: must be at least 8 characters", undefined, "<auth.errors.passwordTooShort>"],
    ["invalid_password: far too long", undefined, "<auth.errors.passwordTooLong>"],
    ["invalid_password: weak", undefined, "<auth.errors.invalidPassword>"],
    ["hibp_unavailable (503)", undefined, "<auth.errors.hibpUnavailable>"],
    ["The operation was aborted.", undefined, "<auth.errors.webauthnCancelled>"],
    ["NotAllowedError: denied", undefined, "<auth.errors.webauthnNotAllowed>"],
    ["Connection terminated unexpectedly", undefined, "<auth.errors.serviceUnavailable>"],
    ["gateway_timeout", undefined, "<auth.errors.serviceUnavailable>"],
    ["Rate_Limited: slow down", undefined, "<auth.errors.rateLimited>"],
    ["something odd", "fb", "something odd"],
    ["action_failed", "fb", "fb"],
    ["   ", "fb", "fb"],
    ["action_failed", undefined, "action_failed"],
  ])("%s", (message, fallback, want) => {
    expect(formatAuthError(message, t, fallback)).toBe(want);
  });
});
