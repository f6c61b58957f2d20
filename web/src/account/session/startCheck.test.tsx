// The start-up check of the sign-in against the sign-ins and tokens that come while it runs.
import { describe, expect, test, vi } from "vitest";
import { render, screen, waitFor } from "@testing-library/react";
import { type FakeReply } from "../../test/fakeGateway";
import { authWorldForEachTest } from "../../test/authWorld";
import {
  getStoredAccessToken,
  getStoredRefreshToken,
  isHostedSessionActive,
  setStoredRefreshToken,
  storeAccessToken,
} from "../../bridge/authTokenStorage";
import { AuthProvider, useAuth, type AuthState } from "./AuthProvider";

vi.mock("../../config/buildConfig", async (orig) => (await import("../../test/gatewayBaseMock")).withGatewayBase(await orig()));

const world = authWorldForEachTest();

function Probe() {
  const auth = useAuth();
  return <p data-testid="probe">{auth.loading ? "checking" : `done:${auth.accessToken ?? "none"}`}</p>;
}

/** Starts the provider; `whileChecking` runs while the gateway answers the check's /me. */
async function startCheck(
  native: { access: string; refresh: string },
  whileChecking: () => void,
  refresh: FakeReply = { status: 401, body: { error: "unauthorized" } },
) {
  world.desktopWith(native);
  // A session flag from the last run: the page shows the check until it has ended.
  sessionStorage.setItem("velmora.auth.hostedSession", "1");
  world.gw.reply("GET /api/auth/me", () => {
    whileChecking();
    return { status: 401, body: { error: "unauthorized" } };
  });
  world.gw.reply("POST /api/auth/refresh", refresh);
  render(
    <AuthProvider>
      <Probe />
    </AuthProvider>,
  );
  expect(screen.getByTestId("probe").textContent).toBe("checking");
  await waitFor(() => expect(screen.getByTestId("probe").textContent).toMatch(/^done:/));
  // The native writes the check started are answered before anything is compared.
  await new Promise((r) => setTimeout(r, 0));
}

const written = () => world.shell!.calls.filter((c) => c.cmd.startsWith("auth_set_")).map((c) => `${c.cmd}=${String(c.args.token)}`);

describe("a start-up check the gateway refuses", () => {
  test.each([
    {
      name: "forgets the sign-in it checked",
      native: { access: "stale", refresh: "r-stale" },
      whileChecking: () => {},
      kept: { access: "", refresh: "" },
      shown: "done:none",
    },
    {
      name: "forgets a sign-in held as its refresh token alone",
      native: { access: "", refresh: "r-stale" },
      whileChecking: () => {},
      kept: { access: "", refresh: "" },
      shown: "done:none",
    },
    {
      name: "forgets a sign-in held as its access token alone",
      native: { access: "stale", refresh: "" },
      whileChecking: () => {},
      kept: { access: "", refresh: "" },
      shown: "done:none",
    },
    {
      name: "keeps a sign-in that finished while it ran",
      native: { access: "stale", refresh: "r-stale" },
      whileChecking: () => {
        void storeAccessToken("a-new");
        void setStoredRefreshToken("r-new");
      },
      kept: { access: "a-new", refresh: "r-new" },
      shown: "done:a-new",
    },
    {
      name: "keeps a refresh token stored while it ran",
      native: { access: "stale", refresh: "r-stale" },
      whileChecking: () => void setStoredRefreshToken("r-new"),
      kept: { access: "stale", refresh: "r-new" },
      shown: "done:stale",
    },
    {
      name: "forgets the tokens its own refresh stored when the user is then refused",
      native: { access: "stale", refresh: "r-stale" },
      whileChecking: () => {},
      refresh: { status: 200, body: { accessToken: "a-refreshed", refreshToken: "r-refreshed" } },
      kept: { access: "", refresh: "" },
      shown: "done:none",
    },
  ])("$name", async ({ native, whileChecking, refresh, kept, shown }) => {
    await startCheck(native, whileChecking, refresh);
    expect(native).toEqual(kept);
    expect([getStoredAccessToken() ?? "", getStoredRefreshToken() ?? ""]).toEqual([kept.access, kept.refresh]);
    expect(screen.getByTestId("probe").textContent).toBe(shown);
  });

  test("that held no token writes nothing to the token store, so a token put there meanwhile stays", async () => {
    const native = { access: "", refresh: "" };
    await startCheck(native, () => {
      native.access = "put-by-another-writer";
    });
    expect(written()).toEqual([]);
    expect(native.access).toBe("put-by-another-writer");
    // The session's own values are forgotten all the same.
    expect(isHostedSessionActive()).toBe(false);
  });
});

describe("a sign-in that finishes while the start-up check is out", () => {
  const USER = { id: "u-new", email: "new@example.test", verificationStatus: "verified" };
  let auth: AuthState | undefined;
  function Shown() {
    auth = useAuth();
    return <p data-testid="shown">{auth.loading ? "checking" : auth.signedIn ? `in:${auth.user?.id}` : "out"}</p>;
  }

  // The stale sign-in's check is refused (its /me, then its refresh) only once the new sign-in has
  // loaded its user; each row says what the check's refresh is answered.
  test.each([
    { name: "its refresh refused", refresh: { status: 401, body: { error: "unauthorized" } } },
    { name: "its refresh failing on the network", refresh: { drop: true } },
  ])("stays signed in with its user, tokens kept, when the check is refused ($name)", async ({ refresh }) => {
    const native = { access: "stale", refresh: "r-stale" };
    world.desktopWith(native);
    sessionStorage.setItem("velmora.auth.hostedSession", "1");
    let signedIn: Promise<unknown> | undefined;
    world.gw.reply("GET /api/auth/me", (req) => {
      if (req.headers.authorization === "Bearer a-new") return { body: USER };
      signedIn ??= auth!.adoptSignIn({ accessToken: "a-new", refreshToken: "r-new" });
      return { status: 401, body: { error: "unauthorized" }, held: signedIn };
    });
    world.gw.reply("POST /api/auth/refresh", () => ({ ...refresh, held: signedIn }));
    render(
      <AuthProvider>
        <Shown />
      </AuthProvider>,
    );
    await waitFor(() => expect(signedIn).toBeDefined());
    await signedIn;
    await waitFor(() => expect(screen.getByTestId("shown").textContent).not.toBe("checking"));
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.getByTestId("shown").textContent).toBe("in:u-new");
    expect(native).toEqual({ access: "a-new", refresh: "r-new" });
    expect(auth!.accessToken).toBe("a-new");
  });
});
