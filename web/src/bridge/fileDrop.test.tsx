import { afterEach, describe, expect, test, vi } from "vitest";
import { render, waitFor } from "@testing-library/react";
import { isAcceptedDroppedPath, picksFromDroppedPaths, useWindowFileDrop } from "./fileDrop";
import { installFakeShell } from "../test/fakeShell";

afterEach(() => {
  delete (window as { __VELMORA_INTERNALS__?: unknown }).__VELMORA_INTERNALS__;
  delete (window as { __VELMORA_DESKTOP__?: unknown }).__VELMORA_DESKTOP__;
});

test.each([
  ["/home/u/report.PDF", true],
  ["C:\\docs\\notes.md", true],
  ["/home/u/photo.jpeg", true],
  ["/home/u/archive.tar.gz", false],
  ["/home/u/Makefile", false],
  ["/home/u/dir/", false],
  ["/home/u/.csv", true],
])("accepted %s: %s", (path, want) => {
  expect(isAcceptedDroppedPath(path)).toBe(want);
});

describe("picks from dropped paths", () => {
  test("only accepted paths are sent and bytes are decoded", async () => {
    const shell = installFakeShell();
    shell.on("desktop_vault_picks_from_paths", () => [
      { fileName: "a.txt", bytesBase64: "aGk=", declaredMime: "text/plain" },
      { fileName: "b.bin.md", bytesBase64: "" },
    ]);
    const picks = await picksFromDroppedPaths(["/x/a.txt", "/x/tool.exe", "/x/b.bin.md"]);
    expect(shell.calls[0]?.args).toEqual({ paths: ["/x/a.txt", "/x/b.bin.md"] });
    expect(picks[0]).toEqual({ fileName: "a.txt", bytes: new Uint8Array([104, 105]), declaredMime: "text/plain" });
    expect(picks[1]).toEqual({ fileName: "b.bin.md", bytes: new Uint8Array([]) });
  });

  test("nothing is sent when no path is accepted", async () => {
    const shell = installFakeShell();
    expect(await picksFromDroppedPaths(["/x/a.exe"])).toEqual([]);
    expect(shell.calls).toHaveLength(0);
  });
});

function DropZone(props: { enabled: boolean; onHighlight: (on: boolean) => void; onDropPaths: (p: string[]) => void }) {
  useWindowFileDrop(props);
  return null;
}

describe("window drop subscription", () => {
  test("highlights on enter with an accepted file, hands over accepted drops, stops on unmount", async () => {
    const shell = installFakeShell();
    const onHighlight = vi.fn();
    const onDropPaths = vi.fn();
    const view = render(<DropZone enabled onHighlight={onHighlight} onDropPaths={onDropPaths} />);
    await waitFor(() => expect(shell.listeners("velmora://drag-leave")).toBe(1));

    shell.emit("velmora://drag-enter", { paths: ["/x/a.exe"], position: { x: 1, y: 1 } });
    expect(onHighlight).not.toHaveBeenCalled();
    shell.emit("velmora://drag-enter", { paths: ["/x/a.exe", "/x/b.pdf"], position: { x: 1, y: 1 } });
    expect(onHighlight).toHaveBeenLastCalledWith(true);
    shell.emit("velmora://drag-drop", { paths: ["/x/a.exe", "/x/b.pdf"], position: { x: 1, y: 1 } });
    expect(onHighlight).toHaveBeenLastCalledWith(false);
    expect(onDropPaths).toHaveBeenCalledWith(["/x/b.pdf"]);
    shell.emit("velmora://drag-drop", { paths: ["/x/a.exe"], position: { x: 1, y: 1 } });
    expect(onDropPaths).toHaveBeenCalledTimes(1);

    view.unmount();
    await waitFor(() => expect(shell.listeners("velmora://drag-drop")).toBe(0));
    expect(shell.listeners("velmora://drag-enter")).toBe(0);
  });

  test("disabled: no subscription", async () => {
    const shell = installFakeShell();
    render(<DropZone enabled={false} onHighlight={() => {}} onDropPaths={() => {}} />);
    await new Promise((r) => setTimeout(r, 10));
    expect(shell.calls).toHaveLength(0);
  });
});
