import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { startFakeModelServer, type FakeModelServer } from "../../../tests/fakes/local-model-server.mjs";
import { AuthProvider } from "../account/session/AuthProvider";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { installFakeChatCommands } from "../test/fakeChatCommands";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { refreshLocalInferenceAvailability } from "../transport/local/discovery";
import { readLocalBaseUrl } from "../transport/local/endpoints";
import { fetchLocalHttpClient, setLocalHttpClient } from "../transport/local/localHttp";
import { ChatProvider } from "../chat/provider/ChatProvider";
import { checkLocalBaseUrl, InferenceLocalPanel, shownChatApiError } from "./InferenceLocalPanel";
import { settingsFocusFromQuery } from "./SettingsSheet";
import { patchSearchSettings } from "../search/settings";
import { onSettingsRequest, type SettingsFocus } from "../chat/provider/settingsRequest";

let ollama: FakeModelServer;
let closedUrl: string;
let shell: FakeShell;

beforeAll(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama" });
  const gone = await startFakeModelServer({ flavor: "vllm" });
  closedUrl = gone.url;
  await gone.close();
});
afterAll(async () => ollama.close());

beforeEach(() => {
  shell = installFakeShell();
  shell.on("auth_get_access_token", () => null);
  installFakeChatCommands(shell);
  setLocalHttpClient(fetchLocalHttpClient());
});
afterEach(() => {
  shell.uninstall();
  setLocalHttpClient(null);
  localStorage.clear();
});

describe("the server address check", () => {
  const reachable = (url: string) => Promise.resolve(url === "http://10.0.0.5:11434");
  it.each([
    ["http://10.0.0.5\uff1a11434\uff0f ", { ok: true, url: "http://10.0.0.5:11434" }],
    ["http://203.0.113.5:11434", { ok: false, errorKey: "settings.chatApiRemoteBlocked" }],
    // The cleaned address keeps scheme, host, port and path only.
    ["http://user:pw@10.0.0.5:11434/?q=1#f", { ok: true, url: "http://10.0.0.5:11434" }],
    ["ftp://localhost", { ok: false, errorKey: "settings.chatApiInvalidUrl" }],
    ["", { ok: false, errorKey: "settings.chatApiInvalidUrl" }],
    ["http://192.168.1.20:11434", { ok: false, errorKey: "settings.chatApiUnreachable" }],
  ])("%j", async (text, want) => expect(await checkLocalBaseUrl(text, reachable)).toEqual(want));

  it("a base ending in /v1 is probed as it stands, so a server listing only /v1/models there is unreachable", async () => {
    expect(await checkLocalBaseUrl(`${ollama.url}/v1`)).toEqual({ ok: false, errorKey: "settings.chatApiUnreachable" });
  });

  it.each([
    ["GET /api/tags: 500 boom", "GET /api/tags: 500 boom"],
    ["Hosted chat uses VRIM engines only.", null],
    ["Select a confidential engine", null],
    [null, null],
  ])("the form shows the model error %j as %j", (error, shown) => expect(shownChatApiError(error)).toBe(shown));
});

describe("opening the attestation panel from the page address", () => {
  it.each([
    ["?settings=inference&sub=quorvel", true],
    ["?settings= Inference &section=QUORVEL-ATTESTATION", true],
    ["?settings=account&section=quorvel-attestation", true],
    ["?settings=account&sub=quorvel", false],
    ["?settings=inference&sub=local", false],
    ["", false],
  ])("%j", (search, opens) => expect(settingsFocusFromQuery(search)).toEqual(opens ? { category: "inference", sub: "quorvel", highlight: true } : null));
});

describe("the On this device panel", () => {
  it("saves only a checked, answering address, then connects; auto-detect forgets it", async () => {
    localStorage.setItem("velmora.locale", "en");
    localStorage.setItem("velmora.confidentialMode", "0");
    render(
      <LocaleProvider>
        <AuthProvider>
          <ChatProvider
            pollLocalServers={false}
            routeDeps={{
              loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
              probeCapabilities: async () => true,
              // Only the configured address is looked at: the well-known ports are not this test's.
              discover: async () =>
                readLocalBaseUrl() ? refreshLocalInferenceAvailability() : { endpoints: [], availability: { available: false, baseUrl: null, source: "none" } },
              listModels: async () => ({ models: ["llama3.2:3b"], modelProvider: "ollama" }),
            }}
          >
            <InferenceLocalPanel />
          </ChatProvider>
        </AuthProvider>
      </LocaleProvider>,
    );
    const status = await screen.findByTestId("local-engine-status");
    expect(status.textContent).toBe("No local engine detected. Install Ollama or vLLM, or set a Chat API base URL.");
    expect(screen.getByTestId("local-setup-steps")).toBeTruthy();
    expect(screen.queryByRole("radio")).toBeNull();
    const field = screen.getByRole("textbox", { name: "Ollama / vLLM base URL" }) as HTMLInputElement;
    expect(field.placeholder).toBe("http://localhost:11434");
    const save = () => fireEvent.click(screen.getByRole("button", { name: "Save & reload models" }));

    for (const [typed, said] of [
      ["http://203.0.113.5:11434", "Only loopback or LAN hosts are allowed for local inference (not public cloud APIs)."],
      [closedUrl, "Could not reach a local inference API at that URL. Start Ollama or vLLM and try again."],
    ] as const) {
      fireEvent.change(field, { target: { value: typed } });
      save();
      expect((await screen.findByText(said)).getAttribute("role")).toBe("alert");
      expect(readLocalBaseUrl()).toBeNull();
    }

    const port = new URL(ollama.url).port;
    fireEvent.change(field, { target: { value: ` http://127.0.0.1\uff1a${port}\uff0f ` } });
    expect(screen.queryByText(/Could not reach/)).toBeNull();
    save();
    await waitFor(() => expect(status.textContent).toBe(`Connected — 127.0.0.1:${port} at ${ollama.url}`));
    expect(readLocalBaseUrl()).toBe(ollama.url);
    expect(field.value).toBe(ollama.url);
    expect(screen.getByRole("radio", { name: /On this device/ })).toHaveProperty("checked", true);
    expect(screen.queryByTestId("local-setup-steps")).toBeNull();

    // Web search on the local route runs on this device: without a client address the note says so.
    expect(screen.queryByTestId("local-search-note")).toBeNull();
    act(() => void patchSearchSettings("local", { mode: "client", clientSearchUrl: "" }));
    expect(screen.getByTestId("local-search-note").textContent).toContain("Web search in Local mode must run on this device. Server execution is unavailable.");
    const asked: (SettingsFocus | null)[] = [];
    const stop = onSettingsRequest((f) => asked.push(f));
    fireEvent.click(screen.getByRole("button", { name: "Configure Client search…" }));
    stop();
    expect(asked).toEqual([{ category: "search", sub: "providers" }]);
    act(() => void patchSearchSettings("local", { clientSearchUrl: "http://127.0.0.1:8888/search" }));
    expect(screen.queryByTestId("local-search-note")).toBeNull();

    // "Test connection" says what it found, then that nothing answered once the address is gone.
    expect(screen.queryByTestId("local-test-outcome")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Test connection" }));
    expect(screen.getByTestId("local-test-outcome").textContent).toBe("Checking for local servers…");
    await waitFor(() => expect(screen.getByTestId("local-test-outcome").textContent).toBe(`Found 127.0.0.1:${port} at ${ollama.url}`));

    fireEvent.click(screen.getByRole("button", { name: "Use auto-detect" }));
    await waitFor(() => expect(screen.getByTestId("local-engine-status").textContent).toMatch(/^No local engine detected/));
    expect(readLocalBaseUrl()).toBeNull();
    expect(field.value).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Test connection" }));
    await waitFor(() => expect(screen.queryByTestId("local-test-outcome")).toBeNull());
    // Nothing answers: the screen says so once, in its own words (no "not sent", no pointer to
    // the page it is on).
    const panel = screen.getByTestId("inference-local-panel").textContent ?? "";
    expect(screen.getByTestId("local-engine-status").textContent).toBe("No local engine detected. Install Ollama or vLLM, or set a Chat API base URL.");
    expect(panel).not.toMatch(/not sent|Nothing answered|Settings →/);
    expect(panel.split("No local engine detected").length).toBe(2);
  });
});
