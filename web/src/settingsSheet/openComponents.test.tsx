import { afterEach, expect, test } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { OpenComponentsView } from "./OpenComponents";

let shell: FakeShell | undefined;
afterEach(() => shell?.uninstall());

const show = (attestation: Parameters<typeof OpenComponentsView>[0]["attestation"]) => {
  localStorage.setItem("velmora.locale", "en");
  shell = installFakeShell();
  shell.on("desktop_open_external_http_url", () => null);
  render(
    <LocaleProvider>
      <OpenComponentsView attestation={attestation} />
    </LocaleProvider>,
  );
  return screen.getAllByTestId("open-component");
};

test("what the verified engine reports: version, commit cut to 12 characters, library hash, source and release links", async () => {
  const [vrim, mtls] = show({
    vrimVersion: "0.9.1",
    vrimGitSha: "0123456789abcdef0123",
    vrimLibvrimFfiSha256: "ab".repeat(32),
    attestedMtlsVersion: "1.2.0",
    attestedMtlsGitSha: "fedcba9876543210",
    attestedMtlsLibSha256: "cd".repeat(32),
  });
  expect(within(vrim!).getByRole("heading").textContent).toBe("Open-source crypto (VRIM)");
  expect(vrim!.textContent).toContain("VRIM version0.9.1");
  expect(vrim!.textContent).toContain("VRIM commit0123456789ab…");
  expect(vrim!.textContent).toContain("ab".repeat(32));
  expect(mtls!.textContent).toContain("Attested mTLS commitfedcba987654…");
  // The published packages with their versions, each with a button to its registry page.
  expect([...vrim!.querySelectorAll(".settings-package-list code")].map((c) => c.textContent)).toEqual([
    "vrim-envelope 0.9.1",
    "vrim-e2e 0.9.1",
    "vrim-transport 0.9.1",
    "vrim-crypto 0.9.1",
  ]);
  fireEvent.click(within(mtls!).getByRole("button", { name: "attested-mtls 1.2.0 on crates.io" }));
  fireEvent.click(within(mtls!).getByRole("button", { name: "View release" }));
  fireEvent.click(within(vrim!).getByRole("button", { name: "View on GitHub" }));
  await new Promise((r) => setTimeout(r, 0));
  const opened = shell!.calls.filter((c) => c.cmd === "desktop_open_external_http_url").map((c) => String(c.args.url));
  expect(opened).toHaveLength(3);
  expect(opened[0]).toBe("https://crates.io/crates/attested-mtls/1.2.0");
  expect(opened[1]).toMatch(/^https:\/\/.+\/attested-mtls\/releases\/tag\/v1\.2\.0$/);
  expect(opened[2]).toMatch(/^https:\/\/.+\/vrim$/);
});

test("nothing verified: the blocks keep their hints and source links, with no release to open", () => {
  const blocks = show({});
  expect(blocks).toHaveLength(2);
  for (const b of blocks) {
    expect(within(b).queryByRole("button", { name: "View release" })).toBeNull();
    expect(within(b).getByRole("button", { name: "View on GitHub" })).toBeTruthy();
    expect(within(b).getAllByRole("button", { name: /^[a-z-]+ on crates\.io$/ }).length).toBeGreaterThan(0);
    expect(within(b).queryByRole("term")).toBeNull();
  }
});
