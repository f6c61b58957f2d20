import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { AuthProvider } from "../../account/session/AuthProvider";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { installFakeChatCommands } from "../../test/fakeChatCommands";
import { ChatProvider } from "../provider/ChatProvider";
import { ChatSidebar, type ChatSidebarProps } from "./ChatSidebar";

// The footer's own screens are tested with it; here only what the sidebar hands it.
vi.mock("../../account/signin/SidebarAccountFooter", () => ({
  SidebarAccountFooter: ({ onOpenSettings, onSignedOut }: { onOpenSettings?: () => void; onSignedOut?: () => void }) => (
    <div data-testid="sidebar-account">
      {onOpenSettings && <button onClick={onOpenSettings}>Settings</button>}
      <button onClick={() => onSignedOut?.()}>Sign out</button>
    </div>
  ),
}));

let shell: FakeShell;
beforeEach(() => {
  localStorage.setItem("velmora.confidentialMode", "0");
  shell = installFakeShell();
  shell.on("auth_get_access_token", () => null);
  installFakeChatCommands(shell);
});
afterEach(() => {
  shell.uninstall();
  localStorage.clear();
});

async function renderSidebar(props: ChatSidebarProps) {
  render(
    <LocaleProvider>
      <AuthProvider>
        <ChatProvider pollLocalServers={false} routeDeps={{ loadConfig: async () => ({ chatHistoryTtlDays: 7 }) }}>
          <ChatSidebar {...props} />
        </ChatProvider>
      </AuthProvider>
    </LocaleProvider>,
  );
  return screen.findByRole("navigation", { name: "Conversations" });
}

describe("the sidebar's frame", () => {
  it("starts with New Chat and the Skills button below it; without a skills opener there is no Skills button", async () => {
    const onOpenSkills = vi.fn();
    const nav = await renderSidebar({ onOpenSkills });
    const labels = within(nav).getAllByRole("button").map((b) => b.textContent);
    expect(labels.slice(0, 2)).toEqual(["New Chat", "Skills"]);
    fireEvent.click(within(nav).getByRole("button", { name: "Skills" }));
    expect(onOpenSkills).toHaveBeenCalledTimes(1);
    cleanup();
    const bare = await renderSidebar({});
    expect(within(bare).queryByRole("button", { name: "Skills" })).toBeNull();
  });

  it("the account footer at its foot: Settings dismisses the sidebar first, and signing out calls the new-chat callback", async () => {
    const calls: string[] = [];
    const nav = await renderSidebar({
      onOpenSettings: () => calls.push("settings"),
      onDismiss: () => calls.push("dismiss"),
      onNewChat: () => calls.push("newChat"),
    });
    const footer = within(nav).getByTestId("sidebar-account");
    fireEvent.click(within(footer).getByRole("button", { name: "Settings" }));
    expect(calls).toEqual(["dismiss", "settings"]);
    fireEvent.click(within(footer).getByRole("button", { name: "Sign out" }));
    expect(calls).toEqual(["dismiss", "settings", "newChat"]);
  });
});
