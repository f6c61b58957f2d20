import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PAGE_CHANNEL_UNAVAILABLE, logPageChannelProblems } from "./pageChannel";
import { readDiagnosticsEntries } from "./diagnosticsLog";

describe("page channel problems", () => {
  let watchers: ((why: string) => void)[];
  const invoke = vi.fn(async (..._args: unknown[]) => null);
  beforeEach(() => {
    localStorage.clear();
    watchers = [];
    invoke.mockClear();
    window.__VELMORA_DESKTOP__ = true;
    window.__VELMORA_INTERNALS__ = {
      invoke,
      transformCallback: () => 1,
      unregisterCallback: () => {},
      watchPageChannel: (watch) => watchers.push(watch),
    };
  });
  afterEach(() => {
    delete window.__VELMORA_INTERNALS__;
    delete window.__VELMORA_DESKTOP__;
  });

  it("logs why the page has no channel, as the bridge says it, and mirrors the line to the file", () => {
    logPageChannelProblems();
    expect(readDiagnosticsEntries()).toEqual([]);
    watchers.forEach((w) => w("the page extension is of another build than the program (aaa, the program's bbb)"));
    const entries = readDiagnosticsEntries();
    expect(entries.map((e) => [e.level, e.message, e.detail])).toEqual([
      ["warn", PAGE_CHANNEL_UNAVAILABLE, "the page extension is of another build than the program (aaa, the program's bbb)"],
    ]);
    const call = invoke.mock.calls[0] as unknown[];
    expect(call[0]).toBe("desktop_append_diagnostics_line");
    expect(call[1]).toEqual({ line: expect.stringContaining("WARN page channel unavailable | the page extension is of another build") });
  });

  it("does nothing with a bridge that cannot tell", () => {
    delete (window.__VELMORA_INTERNALS__ as { watchPageChannel?: unknown }).watchPageChannel;
    expect(() => logPageChannelProblems()).not.toThrow();
    expect(readDiagnosticsEntries()).toEqual([]);
  });
});
