// The sign-in's test world: the fake gateway as the build's gateway and the desktop's token store
// in a fake shell, with the page's tokens, session values and requests forgotten after each test.
// The test file mocks the build's configuration with `withGatewayBase` (gatewayBaseMock.ts).
import { afterAll, afterEach, beforeAll } from "vitest";
import { installFakeShell, type FakeShell } from "./fakeShell";
import { startFakeGateway, type FakeGateway } from "./fakeGateway";
import { gatewayBase } from "./gatewayBaseMock";
import { resetAuthTokenMemoryForTests } from "../bridge/authTokenStorage";
import { resetRefreshForTests } from "../account/session/tokens";

export interface AuthWorld {
  /** Started before the file's first test. */
  readonly gw: FakeGateway;
  /** The shell of the current test, once `desktopWith` has installed it. */
  readonly shell: FakeShell | undefined;
  /** The desktop with a token store holding `native`, which the page's writes change in place. */
  desktopWith(native: { access: string; refresh: string }): FakeShell;
}

export function authWorldForEachTest(): AuthWorld {
  let gw: FakeGateway | undefined;
  let shell: FakeShell | undefined;
  beforeAll(async () => {
    gw = await startFakeGateway();
    gatewayBase.value = gw.base;
  });
  afterAll(() => gw?.close());
  afterEach(() => {
    shell?.uninstall();
    shell = undefined;
    resetAuthTokenMemoryForTests();
    resetRefreshForTests();
    localStorage.clear();
    sessionStorage.clear();
    if (gw) gw.requests.length = 0;
  });
  return {
    get gw() {
      if (!gw) throw new Error("the fake gateway starts before the file's first test");
      return gw;
    },
    get shell() {
      return shell;
    },
    desktopWith(native) {
      const s = installFakeShell();
      s.on("auth_get_access_token", () => native.access);
      s.on("auth_get_refresh_token", () => native.refresh);
      s.on("auth_set_access_token", (a) => ((native.access = String(a.token)), null));
      s.on("auth_set_refresh_token", (a) => ((native.refresh = String(a.token)), null));
      shell = s;
      return s;
    },
  };
}
