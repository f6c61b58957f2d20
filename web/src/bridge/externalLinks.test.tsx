import { afterEach, describe, expect, test } from "vitest";
import { render } from "@testing-library/react";
import { isExternalHttpUrl, linkableUrl, openExternalUrl } from "./externalLinks";
import { ExternalLinkInterceptor } from "./ExternalLinkInterceptor";
import { installFakeShell } from "../test/fakeShell";

afterEach(() => {
  delete (window as { __VELMORA_INTERNALS__?: unknown }).__VELMORA_INTERNALS__;
  delete (window as { __VELMORA_DESKTOP__?: unknown }).__VELMORA_DESKTOP__;
});

test.each([
  ["https://example.test/a", true],
  [" HTTP://example.test ", true],
  ["http://", false],
  ["mailto:a@b.test", false],
  ["/login", false],
  ["javascript:alert(1)", false],
  ["httpss://x", false],
  // The scheme must open the text: these parse as http(s) URLs all the same.
  ["http:example.test", false],
  ["http:/https://example.test", false],
  [null, false],
])("isExternalHttpUrl(%s) = %s", (text, want) => {
  expect(isExternalHttpUrl(text)).toBe(want);
});

test.each([
  [" https://a.test/x ", "https://a.test/x"],
  ["docs/page", "docs/page"],
  ["javascript:alert(1)", null],
  ["data:text/html,x", null],
  ["", null],
  ["http://a.test/", "http://a.test/"],
  ["/docs", "/docs"],
  ["http://[", null],
  [undefined, null],
])("linkableUrl(%s) = %s", (text, want) => {
  expect(linkableUrl(text)).toBe(want);
});

describe("openExternalUrl", () => {
  test("uses the native opener and stops there on success", async () => {
    const shell = installFakeShell();
    shell.on("desktop_open_external_http_url", () => null);
    await openExternalUrl("  https://a.test/ ");
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([["desktop_open_external_http_url", { url: "https://a.test/" }]]);
  });

  test("an upper-case scheme refused natively opens through the shell's link service", async () => {
    const shell = installFakeShell();
    shell.on("desktop_open_external_http_url", () => {
      throw "Only http(s) URLs can be opened";
    });
    shell.on("plugin:shell|open", () => null);
    await openExternalUrl("HTTPS://a.test/");
    expect(shell.calls.map((c) => c.cmd)).toEqual(["desktop_open_external_http_url", "plugin:shell|open"]);
    expect(shell.calls[1]?.args).toEqual({ path: "HTTPS://a.test/" });
  });

  test("outside the desktop program nothing is opened", async () => {
    const shell = installFakeShell();
    shell.on("desktop_open_external_http_url", () => null);
    delete (window as { __VELMORA_DESKTOP__?: unknown }).__VELMORA_DESKTOP__;
    await openExternalUrl("https://a.test/");
    expect(shell.calls).toEqual([]);
  });

  test("a failing link service rejects; a non-http text does nothing", async () => {
    const shell = installFakeShell();
    await expect(openExternalUrl("https://a.test/")).rejects.toBe("Command plugin:shell|open not found");
    const before = shell.calls.length;
    await openExternalUrl("file:///etc/passwd");
    expect(shell.calls.length).toBe(before);
  });
});

describe("ExternalLinkInterceptor", () => {
  function click(el: Element, init: MouseEventInit = {}) {
    const ev = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init });
    el.dispatchEvent(ev);
    return ev;
  }

  test.each([
    { name: "plain click on an external link", href: "https://a.test/", init: {}, intercepted: true },
    { name: "control key", href: "https://a.test/", init: { ctrlKey: true }, intercepted: false },
    { name: "middle button", href: "https://a.test/", init: { button: 1 }, intercepted: false },
    { name: "internal route", href: "/account/security", init: {}, intercepted: false },
  ])("$name", ({ href, init, intercepted }) => {
    const shell = installFakeShell();
    shell.on("desktop_open_external_http_url", () => null);
    const { container, unmount } = render(
      <>
        <ExternalLinkInterceptor />
        <a href={href}>
          <span>link</span>
        </a>
      </>,
    );
    const ev = click(container.querySelector("span")!, init);
    expect(ev.defaultPrevented).toBe(intercepted);
    expect(shell.calls.length).toBe(intercepted ? 1 : 0);
    unmount();
  });

  test("clicks already handled are left alone, and unmounting removes the listener", () => {
    const shell = installFakeShell();
    const { container, unmount } = render(
      <>
        <ExternalLinkInterceptor />
        <a href="https://a.test/" onClick={(e) => e.preventDefault()}>x</a>
      </>,
    );
    click(container.querySelector("a")!);
    expect(shell.calls).toHaveLength(0);
    unmount();
    const a = document.createElement("a");
    a.href = "https://a.test/";
    document.body.appendChild(a);
    expect(click(a).defaultPrevented).toBe(false);
    a.remove();
  });
});
