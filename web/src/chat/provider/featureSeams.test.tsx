import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render, screen } from "@testing-library/react";
import { AuthProvider } from "../../account/session/AuthProvider";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { installFakeChatCommands } from "../../test/fakeChatCommands";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import type { EngineDeps } from "../pipeline/chatEngine";
import type { SendExtensions } from "../pipeline/types";
import { ChatProvider } from "./ChatProvider";

// The provider makes one engine; its wiring is kept to see which features joined the sends.
const made = vi.hoisted(() => ({ deps: [] as EngineDeps[] }));
vi.mock("../pipeline/chatEngine", async (importOriginal) => {
  const m = await importOriginal<typeof import("../pipeline/chatEngine")>();
  class RecordedEngine extends m.ChatEngine {
    constructor(deps: EngineDeps) {
      made.deps.push(deps);
      super(deps);
    }
  }
  return { ...m, ChatEngine: RecordedEngine };
});

let shell: FakeShell;
beforeEach(() => {
  made.deps = [];
  shell = installFakeShell();
  shell.on("auth_get_access_token", () => null);
  installFakeChatCommands(shell);
});
afterEach(() => {
  shell.uninstall();
  localStorage.clear();
});

async function extensionsOf(extensions?: SendExtensions): Promise<SendExtensions> {
  render(
    <LocaleProvider>
      <AuthProvider>
        <ChatProvider
          pollLocalServers={false}
          extensions={extensions}
          routeDeps={{ loadConfig: async () => ({ chatHistoryTtlDays: 7 }), discover: async () => ({ endpoints: [], availability: { available: false, baseUrl: null, source: "none" } }) }}
        >
          <span data-testid="mounted" />
        </ChatProvider>
      </AuthProvider>
    </LocaleProvider>,
  );
  await screen.findByTestId("mounted");
  expect(made.deps).toHaveLength(1);
  return made.deps[0]!.extensions ?? {};
}

describe("the chat provider's send features", () => {
  it.each<[string, keyof SendExtensions]>([
    ["confidential route", "confidential"],
    ["help sheet", "openHelpSheet"],
    ["query metrics", "recordQueryMetrics"],
    ["skill metrics", "recordSkillAttachMetric"],
    ["research permission", "researchSearchAllowed"],
    ["content guard", "contentGuardInput"],
    ["safer wording", "rewriteBlockedText"],
    ["shared context", "sharedContext"],
    ["shared context after a folder change", "remapSharedContext"],
    ["attachments", "attachmentsBlock"],
    ["linked documents", "extractLinkedDocument"],
    ["agent teams", "agentTeam"],
  ])("joins the %s to every send", async (_feature, seam) => {
    expect((await extensionsOf())[seam]).toBeDefined();
  });

  it("lets the caller's extensions replace a feature's", async () => {
    const own: SendExtensions["contentGuardEnabled"] = () => true;
    expect((await extensionsOf({ contentGuardEnabled: own })).contentGuardEnabled).toBe(own);
  });
});
