import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import type { VerifiedEngineTrust } from "../../trust/engineTrust";
import type { VerifiedPlatformTrust } from "../../trust/platformTrust";
import { TrustReportSheet } from "../../trust/TrustViews";
import { localServerName, nextTrustNotice, trustChipIcon, trustChipState, type TrustChipInputs } from "./TrustStatusIndicator";

const SHIELD_PATH = "M8 1.8 13 3.7v3.9c0 3.1-2.1 5.6-5 6.6-2.9-1-5-3.5-5-6.6V3.7z";

describe("the trust chip", () => {
  const base: TrustChipInputs = {
    hosted: true,
    engineId: "e1",
    verifiedEngineId: "e1",
    platformVerified: true,
    trustError: null,
    verifying: false,
    pending: false,
  };
  it.each([
    ["local route", { hosted: false }, "neutral"],
    ["engine and gateway verified", {}, "verified"],
    ["verified engine without a gateway record", { platformVerified: false }, "neutral"],
    ["the record is another engine's", { verifiedEngineId: "e2" }, "neutral"],
    ["no engine chosen", { engineId: null }, "neutral"],
    ["a trust error", { trustError: "quote stale" }, "warning"],
    ["a trust error while a re-check runs", { trustError: "quote stale", verifying: true }, "verifying"],
    ["a key rotation is pending", { pending: true }, "verifying"],
  ] as const)("%s → %s", (_name, over, want) => expect(trustChipState({ ...base, ...over })).toBe(want));

  it.each([
    ["verifying", true, "spinner"],
    ["verified", true, "shieldCheck"],
    ["warning", true, "warning"],
    ["neutral", true, "shield"],
    ["neutral", false, "device"],
  ] as const)("the %s chip (hosted %s) shows %s", (state, hosted, icon) => expect(trustChipIcon(state, hosted)).toBe(icon));

  it.each([
    ["first look, already verified", { seenHosted: false, wasVerified: false, wasVerifying: false }, "verified", "restored"],
    ["first look, not verified", { seenHosted: false, wasVerified: false, wasVerifying: false }, "neutral", null],
    ["verifying, then verified", { seenHosted: true, wasVerified: false, wasVerifying: true }, "verified", "fresh"],
    ["not verified, then verified", { seenHosted: true, wasVerified: false, wasVerifying: false }, "verified", "restored"],
    ["staying verified", { seenHosted: true, wasVerified: true, wasVerifying: false }, "verified", null],
  ] as const)("notice: %s", (_name, memory, state, want) => expect(nextTrustNotice(memory, state)).toBe(want));

  it.each([
    ["http://127.0.0.1:11434", "Ollama"],
    [" http://127.0.0.1:8000/ ", "vLLM"],
    ["http://192.168.1.20:11434", "192.168.1.20:11434"],
    ["", null],
    [null, null],
  ])("local server name of %j", (url, want) => expect(localServerName(url)).toBe(want));
});

const engine = (over: Partial<VerifiedEngineTrust> = {}): VerifiedEngineTrust =>
  ({
    engineId: "velmora-engine-a",
    epochId: "ep-7",
    notBefore: "2026-12-18T00:00:00Z",
    notAfter: "soon-ish",
    verifiedAt: Date.UTC(2026, 11, 18, 3, 0),
    models: [],
    policyId: "pol-1",
    attestation: {
      cpuKind: "tdx",
      gpuKind: "h100-cc",
      engineVersion: "2.1.0",
      engineBinarySha256: "ab".repeat(32),
      vrimVersion: "0.9.1",
      vrimGitSha: "0123456789abcdef0123",
    },
    signatureEvidence: {
      mode: "production",
      cpuKind: "tdx",
      signatures: [
        { signer: "intel", status: "verified", algorithm: "ECDSA P-256", detail: "quote v4" },
        { signer: "nvidia", status: "pending_production", algorithm: "", detail: "" },
      ],
    },
    trustBundle: {} as VerifiedEngineTrust["trustBundle"],
    githubComponentTrust: [
      { component: "engine", source: "github", releaseUrl: "https://github.com/velmora-ai/engine/releases/tag/v2.1.0" },
      { component: "sidecar", source: "manifest_fallback", releaseUrl: "javascript:alert(1)" },
    ],
    ...over,
  }) as VerifiedEngineTrust;

const platform: VerifiedPlatformTrust = {
  gatewayId: "gw-1",
  buildVersion: "5.0.0",
  gatewayBinarySha256: "cd".repeat(32),
  policyId: "gw-pol",
  manifestUrl: "https://gateway.velmora.app/v1/platform/binaries/manifest",
  verifiedAt: 1,
  cpuKind: "sev-snp",
  publishedManifest: {} as VerifiedPlatformTrust["publishedManifest"],
  gatewayReleaseSource: "active",
};

describe("the Security Report", () => {
  let shell: FakeShell;
  beforeEach(() => {
    localStorage.setItem("velmora.locale", "en");
    shell = installFakeShell();
  });
  afterEach(() => {
    shell.uninstall();
    localStorage.clear();
  });

  it("shows the engine and gateway, the release checks, the signatures and the vendor references; only http(s) links open, through the link opener", async () => {
    const opened: string[] = [];
    shell.on("desktop_open_external_http_url", (args) => void opened.push(String(args.url)));
    const onOpenSettings = vi.fn();
    const onOpenChange = vi.fn();
    render(
      <LocaleProvider>
        <TrustReportSheet open onOpenChange={onOpenChange} engineTrust={engine()} platformTrust={platform} onOpenSettings={onOpenSettings} />
      </LocaleProvider>,
    );
    const sheet = screen.getByTestId("trust-report-sheet");
    // The title carries the report's shield.
    const title = within(sheet).getByRole("heading", { name: "Security Report" });
    expect(title.querySelector("svg.ui-icon path")?.getAttribute("d")).toBe(SHIELD_PATH);
    const rows = (id: string) => [...within(screen.getByTestId(id)).getAllByRole("definition")].map((d) => d.textContent);
    const engineRows = rows("report-engine-rows");
    expect(engineRows.slice(0, 5)).toEqual(["velmora-engine-a", "tdx", "h100-cc", "pol-1", "ep-7"]);
    expect(engineRows[5]).toBe("soon-ish");
    expect(engineRows).toContain("0123456789ab…");
    expect(rows("report-gateway-rows")[0]).toBe("gw-1");

    const checks = screen.getAllByTestId("release-check").map((c) => c.textContent);
    expect(checks).toEqual(["Engine on GitHubverified on public release · release", "vLLM on GitHubGitHub unreachable — matched the velmora.app manifest"]);
    expect(within(sheet).getByText(/Verify again later to check them against GitHub/)).toBeTruthy();

    const evidence = screen.getByTestId("signature-evidence");
    expect(within(evidence).getByText("Signed by Intel (CPU TEE — TDX)")).toBeTruthy();
    expect(within(evidence).getByText("Gateway-asserted (local verify pending)")).toBeTruthy();
    expect(within(evidence).getByText("Intel public trust references")).toBeTruthy();
    expect(within(evidence).queryByText("AMD public trust references")).toBeNull();
    expect(within(evidence).getByText("NVIDIA public trust references")).toBeTruthy();
    expect(within(evidence).getAllByRole("link")).toHaveLength(6);
    expect(within(evidence).getByText(/^9 official reference links/)).toBeTruthy();

    const links = within(sheet).getAllByRole("link");
    expect(links.every((a) => /^https:\/\//.test(a.getAttribute("href") ?? ""))).toBe(true);
    fireEvent.click(within(sheet).getByRole("link", { name: "release" }));
    await vi.waitFor(() => expect(opened).toEqual(["https://github.com/velmora-ai/engine/releases/tag/v2.1.0"]));

    fireEvent.click(screen.getByRole("button", { name: "Open full attestation details" }));
    expect(onOpenChange).toHaveBeenCalledWith(false);
    expect(onOpenSettings).toHaveBeenCalled();
  });

  it("an SEV-SNP engine gets the AMD references", () => {
    render(
      <LocaleProvider>
        <TrustReportSheet
          open
          onOpenChange={() => {}}
          engineTrust={engine({ signatureEvidence: { mode: "production", cpuKind: "sev-snp", signatures: [] } })}
          platformTrust={null}
        />
      </LocaleProvider>,
    );
    expect(screen.getByText("AMD public trust references")).toBeTruthy();
    expect(screen.queryByText("Intel public trust references")).toBeNull();
    expect(screen.queryByTestId("report-gateway-rows")).toBeNull();
    expect(screen.queryByRole("button", { name: "Open full attestation details" })).toBeNull();
  });
});
