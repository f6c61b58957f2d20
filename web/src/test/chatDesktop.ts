// A signed-out desktop whose chat commands are the fake's (fakeChatCommands.ts), installed before
// each test and taken down after it, with local storage, overlays and spies reset.
import { afterEach, beforeEach, vi } from "vitest";
import { installFakeShell, type FakeShell } from "./fakeShell";
import { installFakeChatCommands, type FakeChatData } from "./fakeChatCommands";
import { resetOverlays } from "../ui/overlays";

/** `take` gets each test's shell and chat data before the test runs. */
export function fakeChatDesktopForEachTest(take: (shell: FakeShell, data: FakeChatData) => void): void {
  let shell: FakeShell | undefined;
  beforeEach(() => {
    localStorage.setItem("velmora.confidentialMode", "0");
    shell = installFakeShell();
    shell.on("auth_get_access_token", () => null);
    take(shell, installFakeChatCommands(shell));
  });
  afterEach(() => {
    shell?.uninstall();
    shell = undefined;
    localStorage.clear();
    resetOverlays();
    vi.restoreAllMocks();
  });
}
