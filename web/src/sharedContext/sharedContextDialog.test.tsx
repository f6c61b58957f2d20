import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { SharedContextStore, type SharedContextVolume } from "./packs";
import { SharedContextDialog } from "./SharedContextDialog";

function mapVolume(files: Map<string, string>): SharedContextVolume {
  return {
    listNames: async () => [],
    readUtf8: async (p) => files.get(p) ?? null,
    writeUtf8: async (p, c) => void files.set(p, c),
    mkdir: async () => {},
    exists: async (p) => [...files.keys()].some((k) => k === p || k.startsWith(`${p}/`)),
    isDirectory: async () => true,
    removeFile: async (p) => files.delete(p),
    renameDir: async () => {},
  };
}

beforeEach(() => localStorage.setItem("velmora.locale", "en"));
afterEach(() => localStorage.clear());

describe("shared context dialog", () => {
  it("asks before the first item of a top-level folder with subfolders, refuses an empty note, and shows inherited packs read-only", async () => {
    const files = new Map<string, string>();
    const store = new SharedContextStore(mapVolume(files));
    await store.addItem(["Work"], { kind: "note", title: "Parent rule", pinned: true, note: { body: "metric" } });
    const view = render(
      <LocaleProvider>
        <SharedContextDialog open path={["Home"]} store={store} fetchPage={async () => ({ text: "" })} hasSubfolders onClose={() => {}} />
      </LocaleProvider>,
    );
    await screen.findByText("No shared context yet");
    fireEvent.click(screen.getByRole("button", { name: "Add note" }));
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect((await screen.findByRole("alert")).textContent).toContain("Note body is empty");
    fireEvent.change(screen.getByLabelText("Note"), { target: { value: "Keep receipts." } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    const confirm = await screen.findByRole("alertdialog");
    expect(confirm.textContent).toContain("This applies to all chats in this folder and every subfolder.");
    expect(files.has("shared-context/home/manifest.json")).toBe(false);
    fireEvent.click(within(confirm).getByRole("button", { name: "Add to this folder" }));
    await screen.findByText("This folder — Home");
    expect(JSON.parse(files.get("shared-context/home/manifest.json")!).items.map((i: { title: string }) => i.title)).toEqual(["Note"]);
    view.unmount();

    render(
      <LocaleProvider>
        <SharedContextDialog open path={["Work", "A"]} store={store} fetchPage={async () => ({ text: "" })} onClose={() => {}} />
      </LocaleProvider>,
    );
    const inherited = await screen.findByRole("region", { name: "From Work (inherited)" });
    expect(inherited.textContent).toContain("Parent rule");
    expect(within(inherited).queryByRole("button", { name: "Remove" })).toBeNull();
  });
});
