import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import {
  clearDiagnosticsLog,
  diagnosticsFileName,
  diagnosticsLine,
  getDiagnosticsLogText,
  installDiagnosticsGlobalHooks,
  logDiagnostic,
  readDiagnosticsEntries,
} from "./diagnosticsLog";
import { DiagnosticsPanel } from "./DiagnosticsPanel";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { installFakeShell, type FakeShell } from "../test/fakeShell";

let shell: FakeShell | undefined;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2026-12-16T11:06:21.000Z"));
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  shell?.uninstall();
  shell = undefined;
  localStorage.clear();
});

const appendedLines = () => shell!.calls.filter((c) => c.cmd === "desktop_append_diagnostics_line").map((c) => c.args.line);

describe("line form", () => {
  test.each([
    [{ ts: Date.parse("2026-12-16T11:06:21Z"), level: "warn", message: "task model unavailable", detail: "Task model “x” is gone." },
      "[2026-12-16T11:06:21.000Z] WARN task model unavailable | Task model “x” is gone."],
    [{ ts: 0, level: "error", message: "boom" }, "[1970-01-01T00:00:00.000Z] ERROR boom"],
    [{ ts: 0, level: "info", message: "m", detail: "a\r\nb\nc" }, "[1970-01-01T00:00:00.000Z] INFO m | a b c"],
    // The message is not altered; only the detail becomes one line.
    [{ ts: 0, level: "info", message: "two\nlines" }, "[1970-01-01T00:00:00.000Z] INFO two\nlines"],
    [{ ts: 0, level: "info", message: "m", detail: "" }, "[1970-01-01T00:00:00.000Z] INFO m"],
    [{ ts: 0, level: "info", message: "m", detail: " " }, "[1970-01-01T00:00:00.000Z] INFO m |  "],
    [{ ts: 0, level: "info", message: "a\n\nb", detail: "\r\r" }, "[1970-01-01T00:00:00.000Z] INFO a\n\nb |   "],
  ] as const)("%o", (entry, line) => {
    expect(diagnosticsLine(entry)).toBe(line);
  });

  test.each([3999, 4000, 4001])("a detail of %i characters: at most 4,000 of them in the line", (n) => {
    const line = diagnosticsLine({ ts: 0, level: "info", message: "m", detail: "d".repeat(n - 1) + "e" });
    expect(line.split(" | ")[1]).toBe(n <= 4000 ? "d".repeat(n - 1) + "e" : "d".repeat(4000));
  });

  test("a 5,000-character detail is cut to 4,000 in the line and stored whole", () => {
    logDiagnostic("warn", "big", "d".repeat(5000));
    expect(readDiagnosticsEntries()[0]!.detail).toHaveLength(5000);
    expect(getDiagnosticsLogText().split(" | ")[1]).toHaveLength(4000);
  });
});

describe("log", () => {
  test("keeps the newest 2,500 entries", () => {
    localStorage.setItem(
      "velmora.diagnostics.v1",
      JSON.stringify({ entries: Array.from({ length: 2500 }, (_, i) => ({ ts: i, level: "info", message: `m${i}` })) }),
    );
    logDiagnostic("error", "newest");
    const entries = readDiagnosticsEntries();
    expect(entries).toHaveLength(2500);
    expect(entries[0]!.message).toBe("m1");
    expect(entries.at(-1)).toEqual({ ts: Date.parse("2026-12-16T11:06:21Z"), level: "error", message: "newest" });
  });

  test("mirrors each line to the desktop file without waiting; a failing command is ignored", async () => {
    shell = installFakeShell();
    shell.on("desktop_append_diagnostics_line", () => {
      throw "disk full";
    });
    expect(() => logDiagnostic("info", "security.engine_verified", "line1\nline2")).not.toThrow();
    await Promise.resolve();
    expect(appendedLines()).toEqual(["[2026-12-16T11:06:21.000Z] INFO security.engine_verified | line1 line2"]);
  });

  test("a message with a line break is stored and shown as logged; the file gets it as one line", async () => {
    shell = installFakeShell();
    shell.on("desktop_append_diagnostics_line", () => null);
    const forged = "forged\n[2020-01-01T00:00:00.000Z] ERROR fake\rline";
    logDiagnostic("info", forged, "d1\nd2");
    await Promise.resolve();
    expect(readDiagnosticsEntries()[0]!.message).toBe(forged);
    expect(getDiagnosticsLogText()).toBe(`[2026-12-16T11:06:21.000Z] INFO ${forged} | d1 d2`);
    expect(appendedLines()).toEqual(["[2026-12-16T11:06:21.000Z] INFO forged [2020-01-01T00:00:00.000Z] ERROR fake line | d1 d2"]);
  });

  test("unreadable stored JSON reads as an empty log and the next entry starts a new one", () => {
    localStorage.setItem("velmora.diagnostics.v1", "{not json");
    expect(readDiagnosticsEntries()).toEqual([]);
    logDiagnostic("warn", "x");
    expect(readDiagnosticsEntries()).toHaveLength(1);
  });

  test("full or missing storage never fails the caller", () => {
    const proto = Object.getPrototypeOf(localStorage) as Storage;
    const set = proto.setItem;
    proto.setItem = () => {
      throw new DOMException("full", "QuotaExceededError");
    };
    try {
      expect(() => logDiagnostic("error", "x")).not.toThrow();
    } finally {
      proto.setItem = set;
    }
  });

  test("a call made while five are in progress is dropped", () => {
    shell = installFakeShell();
    shell.on("desktop_append_diagnostics_line", () => null);
    const proto = Object.getPrototypeOf(localStorage) as Storage;
    const set = proto.setItem;
    let depth = 0;
    proto.setItem = function (this: Storage, k: string, v: string) {
      depth += 1;
      if (depth < 10) logDiagnostic("warn", `nested ${depth}`);
      set.call(this, k, v);
    };
    try {
      logDiagnostic("warn", "outer");
    } finally {
      proto.setItem = set;
    }
    expect(appendedLines()).toHaveLength(5);
    logDiagnostic("info", "after");
    expect(appendedLines()).toHaveLength(6);
  });

  test("clear leaves the desktop file alone; the saved file name uses the UTC time", () => {
    shell = installFakeShell();
    shell.on("desktop_append_diagnostics_line", () => null);
    logDiagnostic("info", "a");
    const calls = shell.calls.length;
    clearDiagnosticsLog();
    expect(localStorage.getItem("velmora.diagnostics.v1")).toBeNull();
    expect(shell.calls.length).toBe(calls);
    expect(diagnosticsFileName()).toBe("velmora-diagnostics-2026-12-16T11-06-21.log");
  });
});

describe("global hooks", () => {
  test("uncaught errors and unhandled rejections are logged until removed", () => {
    const remove = installDiagnosticsGlobalHooks();
    const err = new Error("kaput");
    window.dispatchEvent(new ErrorEvent("error", { message: "Uncaught Error: kaput", error: err }));
    window.dispatchEvent(new ErrorEvent("error", { message: "" }));
    const rejection = (reason: unknown) => {
      const ev = new Event("unhandledrejection") as PromiseRejectionEvent;
      Object.defineProperty(ev, "reason", { value: reason });
      window.dispatchEvent(ev);
    };
    rejection("plain text");
    rejection({ code: 7 });
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    rejection(circular);
    remove();
    rejection("after removal");
    const got = readDiagnosticsEntries().map((e) => [e.message, e.detail?.split("\n")[0]]);
    expect(got).toEqual([
      ["Uncaught Error: kaput", "Error: kaput"],
      ["window.error", undefined],
      ["unhandledrejection", "plain text"],
      ["unhandledrejection", '{"code":7}'],
      ["unhandledrejection", "[object Object]"],
    ]);
  });
});

describe("panel", () => {
  test("shows the log, copies, clears, and shows the empty text", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    logDiagnostic("warn", "first");
    const view = render(
      <LocaleProvider>
        <DiagnosticsPanel open onOpenChange={() => {}} />
      </LocaleProvider>,
    );
    expect(screen.getByTestId("diagnostics-text").textContent).toBe("[2026-12-16T11:06:21.000Z] WARN first");
    logDiagnostic("warn", "second");
    expect(screen.getByTestId("diagnostics-text").textContent).not.toContain("second");
    await act(async () => fireEvent.click(screen.getByText("Copy")));
    expect(writeText).toHaveBeenCalledWith("[2026-12-16T11:06:21.000Z] WARN first");
    fireEvent.click(screen.getByText("Clear"));
    expect(screen.getByTestId("diagnostics-text").textContent).toBe("(empty log)");
    await act(async () => fireEvent.click(screen.getByText("Copy")));
    expect(writeText).toHaveBeenLastCalledWith("(empty log)");
    view.unmount();
  });
});
