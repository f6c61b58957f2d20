import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { AuthProvider } from "../account/session/AuthProvider";
import type { ServerConfig } from "../account/identity/serverConfig";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { installFakeChatCommands } from "../test/fakeChatCommands";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { ChatProvider } from "../chat/provider/ChatProvider";
import { teamsStore } from "../teams/teamsStore";
import { AgentTeamsSetting } from "./AgentTeamsSetting";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  shell.on("auth_get_access_token", () => null);
  installFakeChatCommands(shell);
  localStorage.setItem("velmora.locale", "en");
});
afterEach(() => {
  shell.uninstall();
  localStorage.clear();
});

function renderWith(config: ServerConfig) {
  return render(
    <LocaleProvider>
      <AuthProvider>
        <ChatProvider pollLocalServers={false} routeDeps={{ loadConfig: async () => config, discover: async () => ({ endpoints: [], availability: { available: false, baseUrl: null, source: "none" } }) }}>
          <AgentTeamsSetting />
          <span data-testid="mounted" />
        </ChatProvider>
      </AuthProvider>
    </LocaleProvider>,
  );
}

describe("the agent-team suggestion switch", () => {
  it("is hidden unless the configuration enables teams; when shown it stores the choice", async () => {
    const hidden = renderWith({ chatHistoryTtlDays: 7 });
    await screen.findByTestId("mounted");
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryByText("Suggest Agent Teams for complex prompts")).toBeNull();
    hidden.unmount();

    renderWith({ chatHistoryTtlDays: 7, agentTeamsEnabled: true });
    const box = await screen.findByLabelText("Suggest Agent Teams for complex prompts");
    expect((box as HTMLInputElement).checked).toBe(true);
    fireEvent.click(box);
    await waitFor(() => expect(localStorage.getItem("velmora.agentTeamsAutoSuggest.v1")).toBe("0"));
    expect(teamsStore.getState().autoSuggest).toBe(false);
    teamsStore.setAutoSuggest(true);
  });
});
