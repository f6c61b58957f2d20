import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { forgetSearchSettingsCache, readSearchSettings, SEARCH_SETTINGS_KEY } from "../search/settings";
import { SearchOverviewPanel, SearchProvidersPanel } from "./WebSearchPanels";

beforeEach(() => forgetSearchSettingsCache());
afterEach(() => {
  localStorage.clear();
  forgetSearchSettingsCache();
});

const wrap = (ui: React.ReactNode) => render(<LocaleProvider>{ui}</LocaleProvider>);

describe("web search settings", () => {
  it("on the local route a stored server mode shows as client, without a server choice", () => {
    localStorage.setItem("velmora.confidentialMode", "0");
    localStorage.setItem(SEARCH_SETTINGS_KEY, JSON.stringify({ version: 2, local: { mode: "server" } }));
    wrap(<SearchOverviewPanel />);
    const mode = screen.getByLabelText("Search runs") as HTMLSelectElement;
    expect(mode.value).toBe("client");
    expect([...mode.options].map((o) => o.value)).toEqual(["off", "client"]);
    expect(screen.getByText("Local chat can only search from this device. Server search is used with hosted chat.")).toBeTruthy();
    expect((screen.getByLabelText(/^Research/) as HTMLInputElement).disabled).toBe(true);
    fireEvent.change(mode, { target: { value: "off" } });
    expect(readSearchSettings("local").mode).toBe("off");
  });

  it("keeps the last valid cache and rate values", () => {
    localStorage.setItem("velmora.confidentialMode", "1");
    wrap(<SearchOverviewPanel />);
    const cache = screen.getByLabelText("Cache results (minutes)");
    fireEvent.change(cache, { target: { value: "0.1" } });
    fireEvent.blur(cache);
    expect(readSearchSettings("remote").cacheTtlMinutes).toBe(0.25);
    const rate = screen.getByLabelText("Searches per minute");
    fireEvent.change(rate, { target: { value: "many" } });
    fireEvent.blur(rate);
    expect(readSearchSettings("remote").rateLimitPerMinute).toBe(20);
  });

  it.each([
    ["http://192.168.1.20/search", "That host is on your LAN. Consumer Velmora allows localhost only. Use 127.0.0.1, or an enterprise build for 10.x / 192.168.x.", true],
    ["", "Enter a search URL, or choose a template above.", true],
    ["ftp://files.example/", "Enter a valid http(s) URL or a same-origin path such as /api/brave-search.", true],
    ["http://127.0.0.1:9100/search", null, false],
  ])("the URL %s is checked as it is typed", (url, message, testDisabled) => {
    localStorage.setItem("velmora.confidentialMode", "0");
    wrap(<SearchProvidersPanel />);
    fireEvent.change(screen.getByLabelText("Search URL"), { target: { value: url } });
    if (message) expect(screen.getByText(message)).toBeTruthy();
    expect((screen.getByRole("button", { name: "Test search" }) as HTMLButtonElement).disabled).toBe(testDisabled);
    expect(screen.queryByLabelText("Orchestrator URL (optional)")).toBeNull();
  });

  it("a template fills the draft, which is stored only with Save", () => {
    localStorage.setItem("velmora.confidentialMode", "1");
    wrap(<SearchProvidersPanel />);
    fireEvent.change(screen.getByLabelText("Template"), { target: { value: "brave" } });
    expect((screen.getByLabelText("HTTP method") as HTMLSelectElement).value).toBe("GET");
    fireEvent.change(screen.getByLabelText("API key"), { target: { value: "key-1" } });
    expect(readSearchSettings("remote").clientSearchApiKey).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Save search settings" }));
    const saved = readSearchSettings("remote");
    expect([saved.clientSearchHttpMethod, saved.clientSearchApiKey, saved.clientSearchUrl]).toEqual(["GET", "key-1", expect.stringContaining("/res/v1/web/search?q={{query}}")]);
    expect(screen.getByText("Saved on this device.")).toBeTruthy();
  });
});
