import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { BRIDGE_UNAVAILABLE, Channel, bridgeErrorText, invoke, listen } from "./desktopBridge";
import { isAppRuntime, isDesktopRuntime, isGuestBrowsing, isHostedWebRuntime, usesPublicLandingPages } from "./runtime";
import { installFakeShell, type FakeShell } from "../test/fakeShell";

afterEach(() => {
  delete (window as { __VELMORA_INTERNALS__?: unknown }).__VELMORA_INTERNALS__;
  delete (window as { __VELMORA_DESKTOP__?: unknown }).__VELMORA_DESKTOP__;
  delete (window as { __VELMORA__?: unknown }).__VELMORA__;
  localStorage.clear();
});

describe("runtime detection", () => {
  test.each([
    { name: "marker only", setup: () => installFakeShell(), desktop: true },
    { name: "global script object only", setup: () => ((window as { __VELMORA__?: unknown }).__VELMORA__ = {}), desktop: true },
    { name: "bridge object without marker", setup: () => installFakeShell({ marker: false }), desktop: false },
    { name: "nothing", setup: () => {}, desktop: false },
  ])("$name", ({ setup, desktop }) => {
    setup();
    expect(isDesktopRuntime()).toBe(desktop);
    expect(isHostedWebRuntime()).toBe(!desktop);
    expect(isAppRuntime()).toBe(desktop);
  });

  test("guest browsing is read only in the app and only for exactly 1", () => {
    localStorage.setItem("velmora.auth.guestBrowsing", "1");
    expect(isGuestBrowsing()).toBe(false); // hosted web
    expect(usesPublicLandingPages()).toBe(true);
    installFakeShell();
    expect(isGuestBrowsing()).toBe(true);
    localStorage.setItem("velmora.auth.guestBrowsing", "true");
    expect(isGuestBrowsing()).toBe(false);
    expect(usesPublicLandingPages()).toBe(false);
  });
});

describe("invoke", () => {
  test("hands the call over unchanged and resolves with the result", async () => {
    const shell = installFakeShell();
    shell.on("desktop_list_chats", () => [{ id: "a" }]);
    await expect(invoke("desktop_list_chats", { x: { y: 1 } })).resolves.toEqual([{ id: "a" }]);
    expect(shell.calls).toEqual([{ cmd: "desktop_list_chats", args: { x: { y: 1 } } }]);
    await invoke("desktop_list_chats");
    expect(shell.calls[1]?.args).toEqual({});
  });

  test("rejects with the command's text, not an error object", async () => {
    installFakeShell();
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  test("outside the desktop program it rejects with a text", async () => {
    await expect(invoke("x")).rejects.toBe(BRIDGE_UNAVAILABLE);
  });

  test.each([
    [new Error("boom"), "boom"],
    ["plain text", "plain text"],
    [{ code: 1 }, '{"code":1}'],
    [42, "42"],
  ])("error text of %o", (value, text) => {
    expect(bridgeErrorText(value)).toBe(text);
  });
});

describe("Channel", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });

  test("serialises as the channel text", () => {
    const ch = new Channel();
    expect(JSON.stringify({ onEvent: ch })).toBe(`{"onEvent":"__CHANNEL__:${ch.id}"}`);
  });

  test("delivers out-of-order messages in index order, each once, then unregisters", () => {
    const got: unknown[] = [];
    const ch = new Channel<string>((m) => got.push(m));
    shell.fire(ch.id, { index: 2, message: "c" });
    shell.fire(ch.id, { index: 3, end: true });
    shell.fire(ch.id, { index: 1, message: "b" });
    expect(got).toEqual([]);
    shell.fire(ch.id, { index: 1, message: "dup" });
    shell.fire(ch.id, { index: 0, message: "a" });
    expect(got).toEqual(["a", "b", "c"]);
    expect(shell.callbacks.has(ch.id)).toBe(false);
    shell.fire(ch.id, { index: 0, message: "late" });
    expect(got).toEqual(["a", "b", "c"]);
  });

  test("stays registered until the end mark, and the handler can be replaced", () => {
    const first: unknown[] = [];
    const second: unknown[] = [];
    const ch = new Channel<number>((m) => first.push(m));
    shell.fire(ch.id, { index: 0, message: 1 });
    ch.onmessage = (m) => second.push(m);
    shell.fire(ch.id, { index: 1, message: 2 });
    expect(shell.callbacks.has(ch.id)).toBe(true);
    shell.fire(ch.id, { index: 2, end: true });
    expect([first, second]).toEqual([[1], [2]]);
    expect(shell.callbacks.has(ch.id)).toBe(false);
  });

  test("an empty stream ends at index 0", () => {
    const ch = new Channel(() => {});
    shell.fire(ch.id, { index: 0, end: true });
    expect(shell.callbacks.has(ch.id)).toBe(false);
  });

  test("a throwing handler does not stop later messages", () => {
    vi.useFakeTimers();
    const got: number[] = [];
    const ch = new Channel<number>((m) => {
      got.push(m);
      if (m === 0) throw new Error("handler failed");
    });
    shell.fire(ch.id, { index: 1, message: 1 });
    shell.fire(ch.id, { index: 0, message: 0 });
    expect(got).toEqual([0, 1]);
    expect(() => vi.runAllTimers()).toThrow("handler failed");
    vi.useRealTimers();
  });
});

describe("window events", () => {
  test("listen receives events until unlistened", async () => {
    const shell = installFakeShell();
    const got: unknown[] = [];
    const stop = await listen<{ n: number }>("velmora://drag-over", (e) => got.push(e.payload));
    shell.emit("velmora://drag-over", { n: 1 });
    expect(shell.listeners("velmora://drag-over")).toBe(1);
    await stop();
    shell.emit("velmora://drag-over", { n: 2 });
    expect(got).toEqual([{ n: 1 }]);
    expect(shell.listeners("velmora://drag-over")).toBe(0);
    const listenCall = shell.calls.find((c) => c.cmd === "plugin:event|listen");
    expect(listenCall?.args).toMatchObject({ event: "velmora://drag-over", target: { kind: "Any" } });
  });
});
