import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { TINY_PNG } from "../test/vaultFixtures";
import { ComposerAttachments } from "./AttachmentChips";
import { EditedImageCard } from "./EditedImageCard";
import type { IngestRef } from "./ingestStore";
import { TeamVaultPanel } from "./TeamVaultPanel";
import { VaultAccessContext, type VaultAccess } from "./vaultAccess";

beforeEach(() => {
  // jsdom has no blob addresses.
  Object.assign(URL, { createObjectURL: vi.fn(() => "blob:test/1"), revokeObjectURL: vi.fn() });
});
afterEach(() => vi.restoreAllMocks());

const ref = (fileId: string, fileName: string): IngestRef =>
  ({ fileId, fileName, scope: "team", storageRel: "", manifest: { modality: "document", textQuality: "good", defaultRetrieval: "text" } }) as unknown as IngestRef;

function access(over: Partial<VaultAccess["teamVault"]> = {}): VaultAccess {
  return {
    chatId: "c1",
    readChatAttachment: async () => TINY_PNG,
    readTeamFile: async () => null,
    readChatDerived: async () => null,
    sendText: vi.fn(),
    teamVault: { enabled: true, stagedIds: [], list: async () => [], upload: async () => [], attach: vi.fn(async () => {}), ...over },
  };
}

const wrap = (value: VaultAccess, ui: React.ReactNode) =>
  render(
    <LocaleProvider>
      <VaultAccessContext.Provider value={value}>{ui}</VaultAccessContext.Provider>
    </LocaleProvider>,
  );

/** The picture once its bytes have loaded (a pulsing placeholder stands in before). */
async function loadedImage(name: string): Promise<HTMLElement> {
  await waitFor(() => expect(screen.getByRole("img", { name }).tagName).toBe("IMG"));
  return screen.getByRole("img", { name });
}

describe("team vault panel", () => {
  it("lists the files with their facts, stages one, and shows Staged for a staged file", async () => {
    const a = access({ list: async () => [ref("t1", "policy.md"), ref("t2", "plan.pdf")], stagedIds: ["t2"] });
    wrap(a, <TeamVaultPanel />);
    expect(screen.getByRole("heading", { name: "Team reference vault" })).toBeTruthy();
    await screen.findByText("policy.md");
    expect(screen.getAllByText("document · good · text")).toHaveLength(2);
    const staged = screen.getByRole("button", { name: "Staged: plan.pdf" }) as HTMLButtonElement;
    expect(staged.disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Attach: policy.md" }));
    expect(a.teamVault.attach).toHaveBeenCalledWith(expect.objectContaining({ fileId: "t1" }));
  });

  it("reloads after an upload saved something, and shows nothing while attachments are off", async () => {
    let files: IngestRef[] = [];
    const a = access({ list: async () => files, upload: async () => (files = [ref("t3", "new.txt")]) });
    const view = wrap(a, <TeamVaultPanel />);
    await screen.findByText("No reference files yet.");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Upload reference files…" })));
    await screen.findByText("new.txt");
    view.unmount();
    const off = wrap(access({ enabled: false }), <TeamVaultPanel />);
    expect(off.container.textContent).toBe("");
  });
});

describe("staged attachments", () => {
  it("shows pictures as previews, other files as chips, each with a named remove button", async () => {
    const onRemove = vi.fn();
    wrap(
      access(),
      <ComposerAttachments
        items={[
          { fileId: "f1", fileName: "shot.png", scope: "chat", chatId: "c1", manifest: { modality: "image", textQuality: "n/a" } },
          { fileId: "f2", fileName: "notes.pdf", scope: "chat", chatId: "c1", manifest: { modality: "document", textQuality: "degraded" } },
        ]}
        onRemove={onRemove}
      />,
    );
    const img = await loadedImage("Attached image shot.png");
    expect(img.getAttribute("src")).toMatch(/^blob:/);
    expect(screen.getByText("degraded")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Remove attached document: notes.pdf" }));
    expect(onRemove).toHaveBeenCalledWith("f2");
  });

  it("shows an SVG file only as an <img> from a blob address, never as markup in the page", async () => {
    const a = access();
    a.readChatAttachment = async () => new TextEncoder().encode('<svg xmlns="http://www.w3.org/2000/svg" onload="window.__ran=1"><script>window.__ran=2</script></svg>');
    const view = wrap(a, <ComposerAttachments items={[{ fileId: "f1", fileName: "logo.svg", scope: "chat", chatId: "c1" }]} onRemove={() => {}} />);
    const img = await loadedImage("Attached image logo.svg");
    expect(img.tagName).toBe("IMG");
    expect(view.container.querySelector("svg:not(.ui-icon), object, iframe, embed")).toBeNull();
    expect(URL.createObjectURL).toHaveBeenCalledWith(expect.objectContaining({ type: "image/svg+xml" }));
    expect((window as { __ran?: number }).__ran).toBeUndefined();
  });

  it("copies the file name as text where the clipboard takes no pictures", async () => {
    const writeText = vi.fn(async () => {});
    Object.assign(navigator, { clipboard: { writeText } });
    wrap(access(), <ComposerAttachments items={[{ fileId: "f1", fileName: "shot.png", scope: "chat", chatId: "c1" }]} onRemove={() => {}} />);
    const img = await loadedImage("Attached image shot.png");
    fireEvent.keyDown(img, { key: "ContextMenu" });
    const copy = screen.getByRole("menuitem", { name: "Copy image" });
    expect(document.activeElement).toBe(copy);
    fireEvent.click(copy);
    await waitFor(() => expect(writeText).toHaveBeenCalledWith("shot.png"));
    expect(screen.queryByRole("menu")).toBeNull();
  });
});

describe("edited image card", () => {
  it("shows the derived picture from the chat's derived folder with Copy, Save as… and Adjust more, which asks for more", async () => {
    const a = access();
    const read = vi.fn(async () => TINY_PNG);
    a.readChatDerived = read;
    wrap(a, <EditedImageCard result={{ sourceFileId: "s1", derivedFileId: "d1", derivedFileName: "photo-edited.jpg", recipeVersion: 1, stepsCompleted: 1, stepsFailed: 0 }} />);
    await loadedImage("Edited image preview");
    expect(read).toHaveBeenCalledWith("c1", "d1");
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Copy", "Save as…", "Adjust more"]);
    fireEvent.click(screen.getByRole("button", { name: "Adjust more" }));
    expect(a.sendText).toHaveBeenCalledWith("Adjust more");
  });
});
