import { afterEach, beforeEach, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { AuthProvider } from "../../account/session/AuthProvider";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { installFakeChatCommands } from "../../test/fakeChatCommands";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { ChatProvider, useChat } from "../provider/ChatProvider";
import { LocalDiscoverySheet } from "./LocalDiscoverySheet";

const BASE = "http://127.0.0.1:11434";
let shell: FakeShell;
let openedSettings = 0;

beforeEach(() => {
  localStorage.setItem("velmora.locale", "en");
  shell = installFakeShell();
  shell.on("auth_get_access_token", () => null);
  installFakeChatCommands(shell);
  openedSettings = 0;
});
afterEach(() => {
  shell.uninstall();
  localStorage.clear();
});

function Route() {
  return <output data-testid="route">{useChat().confidentialModeEnabled ? "confidential" : "local"}</output>;
}

function Sender() {
  const chat = useChat();
  return (
    <button type="button" onClick={() => void chat.sendUserMessage("hello there, local model")}>
      send
    </button>
  );
}

function show() {
  render(
    <LocaleProvider>
      <AuthProvider>
        <ChatProvider
          engineDeps={{ streamLocalChat: async () => ({ text: "Hi.", toolCalls: [] }), completeTaskModel: async () => "[]" }}
          routeDeps={{
            loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
            probeCapabilities: async () => true,
            discover: async () => ({
              endpoints: [{ endpointId: "ollama-11434", label: "Ollama", baseUrl: BASE }],
              availability: { available: true, baseUrl: BASE, source: "discovered", endpointId: "ollama-11434" },
            }),
            listModels: async () => ({ models: ["llama3.2:3b"], modelProvider: "ollama" }),
            loadEngines: async () => [],
          }}
        >
          <LocalDiscoverySheet onOpenSettings={() => openedSettings++} />
          <Route />
          <Sender />
        </ChatProvider>
      </AuthProvider>
    </LocaleProvider>,
  );
}

it.each([
  ["Escape", (sheet: HTMLElement) => fireEvent.keyDown(sheet, { key: "Escape" }), "confidential", 0],
  // The focus is elsewhere on the page (the composer, say): Escape still closes it.
  ["Escape outside the sheet", () => fireEvent.keyDown(screen.getByTestId("route"), { key: "Escape" }), "confidential", 0],
  ["Use on-device AI", () => fireEvent.click(screen.getByRole("button", { name: "Use on-device AI" })), "local", 0],
  ["Stay on hosted (TEE)", () => fireEvent.click(screen.getByRole("button", { name: "Stay on hosted (TEE)" })), "confidential", 0],
  ["Open settings", () => fireEvent.click(screen.getByRole("button", { name: "Open settings" })), "confidential", 1],
] as const)("the first server found brings up the sheet; %s closes it for good", async (_how, close, route, settings) => {
  show();
  const sheet = await screen.findByRole("dialog", { name: "Local AI found on this device" });
  expect(sheet.getAttribute("aria-modal")).toBe("false");
  expect(sheet.textContent).toContain("Ollama is reachable. You can chat on-device or stay on hosted confidential compute.");
  expect(localStorage.getItem("velmora.localInference.discoverySeen")).toBeNull();
  close(sheet);
  await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  expect(localStorage.getItem("velmora.localInference.discoverySeen")).toBe("1");
  expect(screen.getByTestId("route").textContent).toBe(route);
  expect(openedSettings).toBe(settings);
});

it("the sheet goes once the user sends a message, the route unchanged", async () => {
  localStorage.setItem("velmora.confidentialMode", "0");
  show();
  await screen.findByRole("dialog", { name: "Local AI found on this device" });
  await waitFor(() => expect(shell.calls.some((c) => c.cmd === "desktop_list_chat_summaries")).toBe(true));
  fireEvent.click(screen.getByRole("button", { name: "send" }));
  await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  expect(localStorage.getItem("velmora.localInference.discoverySeen")).toBe("1");
  expect(screen.getByTestId("route").textContent).toBe("local");
});
