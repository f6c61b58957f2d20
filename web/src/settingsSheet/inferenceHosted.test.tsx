import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { AuthProvider } from "../account/session/AuthProvider";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import type { VerifiedEngineTrust } from "../trust/engineTrust";
import { type VerifiedPlatformTrust } from "../trust/platformTrust";
import type { ChatContextValue } from "../chat/provider/ChatProvider";
import { HostedPanelBody } from "./InferenceHostedPanel";

let shell: FakeShell;
beforeEach(() => {
  localStorage.setItem("velmora.locale", "en");
  shell = installFakeShell();
  shell.on("auth_get_access_token", () => null);
});
afterEach(() => {
  shell.uninstall();
  localStorage.clear();
});

const platform = (ageMs: number): VerifiedPlatformTrust =>
  ({
    gatewayId: "gw-1",
    buildVersion: "2.3.1",
    gatewayBinarySha256: "ab",
    policyId: "p",
    manifestUrl: "https://gw/manifest",
    verifiedAt: Date.now() - ageMs,
    cpuKind: "sev-snp",
  }) as VerifiedPlatformTrust;
const engineTrust = (notAfterMs: number): VerifiedEngineTrust =>
  ({
    engineId: "e1",
    epochId: "ep",
    notBefore: new Date(Date.now() - 3_600_000).toISOString(),
    notAfter: new Date(Date.now() + notAfterMs).toISOString(),
    verifiedAt: Date.now(),
    policyId: "pol",
    attestation: {},
    githubComponentTrust: [],
  }) as unknown as VerifiedEngineTrust;

function fakeChat(over: Partial<ChatContextValue> = {}) {
  const chat = {
    remoteAppConfig: { chatHistoryTtlDays: 7, guardModel: "guard-1" },
    refreshConfidentialEngines: vi.fn(async () => {}),
    confidentialModeEnabled: true,
    isConfidentialModeForcedOn: false,
    confidentialEngines: [
      { engine_id: "e1", models: ["m-a", "guard-1"], healthy: true },
      { engine_id: "e2", models: ["m-b"], healthy: false },
    ],
    confidentialEnginesError: null,
    confidentialEngineId: "e1",
    confidentialVerifiedTrust: null,
    confidentialVerifiedPlatform: null,
    confidentialTrustError: null,
    confidentialTrustPending: false,
    confidentialTrustVerifying: false,
    isConfidentialEngineVerified: () => false,
    isConfidentialPlatformVerified: () => false,
    clearConfidentialVerificationResults: vi.fn(),
    clearConfidentialTrustError: vi.fn(),
    confidentialTrust: vi.fn(async () => true),
    setConfidentialEngineId: vi.fn(),
    ...over,
  };
  return chat as typeof chat & ChatContextValue;
}

function show(chat: ChatContextValue) {
  const tree = (c: ChatContextValue) => (
    <LocaleProvider>
      <AuthProvider>
        <HostedPanelBody chat={c} />
      </AuthProvider>
    </LocaleProvider>
  );
  const view = render(tree(chat));
  return { ...view, again: (c: ChatContextValue) => view.rerender(tree(c)) };
}

describe("the Hosted chat panel", () => {
  it("lists the engines with their chat models, stores a choice and verifies the chosen engine from scratch", async () => {
    const chat = fakeChat();
    show(chat);
    const select = screen.getByRole("combobox", { name: "Engine" }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["Select engine…", "e1 (m-a)", "e2 (m-b) — unhealthy"]);
    expect(chat.refreshConfidentialEngines).toHaveBeenCalled();
    fireEvent.change(select, { target: { value: "" } });
    expect(chat.clearConfidentialTrustError).toHaveBeenCalled();
    expect(chat.setConfidentialEngineId).toHaveBeenCalledWith(null);
    expect(screen.getByText("Verify attestation before sending confidential messages.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Verify attestation" }));
    expect(chat.clearConfidentialVerificationResults).toHaveBeenCalledWith("e1");
    await vi.waitFor(() => expect(chat.confidentialTrust).toHaveBeenCalledWith("e1"));
  });

  it.each([
    [
      "stale gateway trust",
      { confidentialVerifiedPlatform: platform(86_400_000 + 60_000) },
      "Gateway attestation is older than 24 hours. Verify again before sending.",
    ],
    ["an expired engine epoch", { confidentialVerifiedTrust: engineTrust(-600_000) }, "Ephemeral epoch expired — verify trust again before sending."],
  ])("%s is checked again by itself, once while it lasts", async (_name, over, note) => {
    const chat = fakeChat(over as Partial<ChatContextValue>);
    const view = show(chat);
    expect(screen.getByText(note)).toBeTruthy();
    await vi.waitFor(() => expect(chat.confidentialTrust).toHaveBeenCalledTimes(1));
    expect(chat.confidentialTrust).toHaveBeenCalledWith("e1");
    // The provider's value changes with every trust state, its functions too.
    view.again({ ...chat, confidentialTrustVerifying: true, confidentialTrust: (id?: string) => chat.confidentialTrust(id) } as ChatContextValue);
    view.again({ ...chat, confidentialTrustError: "still stale", confidentialTrust: (id?: string) => chat.confidentialTrust(id) } as ChatContextValue);
    await new Promise((r) => setTimeout(r, 20));
    expect(chat.confidentialTrust).toHaveBeenCalledTimes(1);
  });

  it("fresh trust is not checked again", async () => {
    const chat = fakeChat({ confidentialVerifiedPlatform: platform(1_000), confidentialVerifiedTrust: engineTrust(600_000) });
    show(chat);
    await new Promise((r) => setTimeout(r, 20));
    expect(chat.confidentialTrust).not.toHaveBeenCalled();
  });

  it.each([
    ["a pending key rotation", { confidentialTrustPending: true }, "status", "Engine keys are rotating — waiting for a fresh trust bundle…"],
    ["a trust error", { confidentialTrustError: "Attestation quote is too old." }, "alert", "Attestation quote is too old."],
    ["no engines while signed out", { confidentialEngines: [], confidentialEngineId: null }, null, /^Hosted confidential inference needs a Velmora account/],
  ] as const)("%s", (_name, over, role, said) => {
    show(fakeChat(over as Partial<ChatContextValue>));
    const el = screen.getByText(said);
    if (role) expect(el.closest("[role]")!.getAttribute("role")).toBe(role);
    // A failure is in the shared error notice (its colours are legible in both themes).
    if (role === "alert") expect(el.closest(".ui-notice-error")).not.toBeNull();
  });

  it("says nothing about engines or trust while the route is local", () => {
    show(fakeChat({ confidentialModeEnabled: false }));
    expect(screen.queryByRole("combobox")).toBeNull();
    expect(screen.getByRole("heading", { name: "Confidential AI (TEE)" })).toBeTruthy();
  });
});
