import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { AuthProvider } from "../../account/session/AuthProvider";
import { LocaleProvider, useLocale } from "../../i18n/LocaleProvider";
import { translate } from "../../i18n/translate";
import { installFakeChatCommands } from "../../test/fakeChatCommands";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import type { EngineDeps } from "../pipeline/chatEngine";
import type { SendContext, SendExtensions } from "../pipeline/types";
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

async function extensionsOf(extensions?: SendExtensions, child?: ReactNode): Promise<SendExtensions> {
  render(
    <LocaleProvider>
      <AuthProvider>
        <ChatProvider
          pollLocalServers={false}
          extensions={extensions}
          routeDeps={{ loadConfig: async () => ({ chatHistoryTtlDays: 7 }), discover: async () => ({ endpoints: [], availability: { available: false, baseUrl: null, source: "none" } }) }}
        >
          <span data-testid="mounted" />
          {child}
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

  it("words a feature's texts in the language chosen after the page opened", async () => {
    localStorage.setItem("velmora.locale", "en");
    function Chinese() {
      const { setPreference } = useLocale();
      return <button onClick={() => setPreference("zh-CN")}>zh</button>;
    }
    const ext = await extensionsOf(undefined, <Chinese />);
    fireEvent.click(screen.getByText("zh"));
    await waitFor(() => expect(document.documentElement.lang).toBe("zh-CN"));
    // No engine is chosen: the confidential route's gate says so.
    const text = translate("zh-CN", "confidential.setup.pickEngineBody");
    expect(text).not.toBe(translate("en", "confidential.setup.pickEngineBody"));
    expect(await ext.confidential!.trustGate({} as SendContext)).toEqual({ ok: false, message: text });
  });

  it("lets the caller's extensions replace a feature's", async () => {
    const own: SendExtensions["contentGuardEnabled"] = () => true;
    expect((await extensionsOf({ contentGuardEnabled: own })).contentGuardEnabled).toBe(own);
  });
});
