// The real program under Xvfb, driven through WebKitWebDriver.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Driver, freshHome, openStandIn } from "./lib/webdriver.mjs";
import { tree } from "./lib/procs.mjs";

let driver;
let home;
let openLog;
let openEnv;

before(async () => {
  home = freshHome("shell");
  // A stand-in for the system's `open` that records what it was asked to open.
  const open = openStandIn(home);
  openLog = open.log;
  openEnv = open.env;
  driver = await Driver.startIn(home, { env: { PATH: open.PATH } });
});

after(async () => {
  if (driver) await driver.quit();
});

test("the window opens with the configured title and size and loads the interface", async () => {
  assert.equal(await driver.title(), "Velmora — Private AI Chat ☕🔒");
  assert.match(await driver.url(), /^velmora:\/\/localhost\//);
  const rect = await driver.windowRect();
  assert.equal(rect.width, 1120);
  assert.equal(rect.height, 760);
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
  assert.match(tree, /"Velmora — Private AI Chat": \("velmora" "Velmora"\)\s+1120x760/);
  const mounted = await driver.waitFor(() => driver.execute("return document.getElementById('root').childElementCount"));
  assert.ok(mounted > 0);
});

test("the desktop marker and bridge are present and read-only", async () => {
  const r = await driver.execute(`
    const before = window.__VELMORA_DESKTOP__;
    try { window.__VELMORA_DESKTOP__ = false; } catch (e) {}
    try { window.__VELMORA_INTERNALS__ = null; } catch (e) {}
    return [before, window.__VELMORA_DESKTOP__, typeof window.__VELMORA_INTERNALS__.invoke];`);
  assert.deepEqual(r, [true, true, "function"]);
});

test("commands round-trip through the bridge with their exact texts", async () => {
  assert.deepEqual(await driver.invoke("plugin:app|version", {}), { ok: "0.28.1" });
  assert.deepEqual(await driver.invoke("no_such_command", {}), { err: "Command no_such_command not found" });
  assert.deepEqual(await driver.invoke("Desktop_delete_chat", { chatId: "x" }), { err: "Command Desktop_delete_chat not found" });
  assert.deepEqual(await driver.invoke("desktop_passkey_start_registration", { optionsJson: null }), {
    err: "webauthn_macos_unavailable",
  });
  assert.deepEqual(await driver.invoke("desktop_passkey_start_authentication", {}), {
    err: "invalid args `optionsJson` for command `desktop_passkey_start_authentication`: command desktop_passkey_start_authentication missing required key optionsJson",
  });
  assert.deepEqual(await driver.invoke("plugin:window|set_title", { value: "x" }), {
    err: "plugin:window|set_title not allowed: the application's permissions do not grant it to window main",
  });
  assert.deepEqual(await driver.invoke("plugin:shell|execute", {}), {
    err: "plugin:shell|execute not allowed: the application's permissions do not grant it to window main",
  });
  assert.deepEqual(await driver.invoke("plugin:window|title", {}), { ok: "Velmora — Private AI Chat" });
  assert.deepEqual(await driver.invoke("plugin:shell|open", { path: "file:///etc/passwd" }), {
    err: "Not allowed to open path file:///etc/passwd",
  });
});

test("only the top frame's bridge may call: a sub-frame's own post is refused", async () => {
  const reply = await driver.executeAsync(`
    const done = arguments[0];
    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    const handlers = frame.contentWindow.webkit && frame.contentWindow.webkit.messageHandlers;
    if (!handlers || !handlers.velmora) { frame.remove(); done({ noHandler: true }); return; }
    handlers.velmora.postMessage({ cmd: "plugin:app|version", args: "{}" }).then(
      (r) => { frame.remove(); done({ reply: typeof r === "string" ? JSON.parse(r) : r }); },
      (e) => { frame.remove(); done({ rejected: String(e) }); });`);
  assert.deepEqual(reply, { reply: { ok: false, error: "commands are only accepted from the application's window" } });
  // The page's own calls go on working.
  assert.deepEqual(await driver.invoke("plugin:app|version", {}), { ok: "0.28.1" });
});

test("arguments nested past the limit are refused before the program builds them", async () => {
  // Deep enough for the program to refuse, shallow enough for the page to write (50,000 levels
  // once crashed the program on its way to the canonical writer).
  const reply = await driver.executeAsync(`
    const done = arguments[0];
    let deep = 1;
    for (let i = 0; i < 1000; i++) deep = [deep];
    window.__VELMORA_INTERNALS__.invoke("vrim_client_encrypt_request", { payload: deep }).then(
      (ok) => done({ ok }), (err) => done({ err }));`);
  assert.deepEqual(reply, { err: "invalid args for command `vrim_client_encrypt_request`: recursion limit exceeded" });
  assert.deepEqual(await driver.invoke("plugin:app|version", {}), { ok: "0.28.1" });
});

test("the link opener runs `open` with the trimmed address", async () => {
  assert.deepEqual(await driver.invoke("desktop_open_external_http_url", { url: "  https://example.test/a b\n" }), { ok: null });
  assert.equal(fs.readFileSync(openLog, "utf8"), "https://example.test/a b\n");
  assert.deepEqual(await driver.invoke("desktop_open_external_http_url", { url: "mailto:a@b.test" }), {
    err: "only http(s) URLs can be opened",
  });
});

test("the web process gets the script engine's heap sizing; a program opened for a link does not", async () => {
  const environ = (pid) => fs.readFileSync(`/proc/${pid}/environ`, "latin1").split("\0");
  const web = tree(driver.proc.pid).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, "latin1").includes("WebKitWebProcess");
    } catch {
      return false;
    }
  });
  assert.ok(web.length > 0);
  for (const pid of web) assert.ok(environ(pid).includes("JSC_forceRAMSize=8589934592"), `web process ${pid}`);
  assert.deepEqual(await driver.invoke("desktop_open_external_http_url", { url: "https://example.test/env" }), { ok: null });
  const opened = fs.readFileSync(openEnv, "latin1").split("\n");
  assert.ok(opened.some((e) => e.startsWith("PATH=")));
  assert.ok(!opened.some((e) => e.startsWith("JSC_forceRAMSize=")));
});

test("navigation away from the interface is refused", async () => {
  const before = await driver.url();
  await driver.execute("window.location.href = 'https://example.test/'; return null;");
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await driver.url(), before);
  assert.match(before, /^velmora:\/\/localhost\//);
});

test("a command posted from a sub-frame of the page is refused; the page's own calls still work", async () => {
  const outcome = await driver.executeAsync(`
    const done = arguments[arguments.length - 1];
    const results = {};
    const frames = {
      blank: Object.assign(document.createElement("iframe"), {}),
      srcdoc: Object.assign(document.createElement("iframe"), { srcdoc: "<p>x</p>" }),
      sandboxed: Object.assign(document.createElement("iframe"), { srcdoc: "<p>y</p>" }),
    };
    frames.sandboxed.setAttribute("sandbox", "allow-scripts allow-same-origin");
    const tries = Object.entries(frames).map(([name, f]) => new Promise((resolve) => {
      setTimeout(() => resolve((results[name] ??= "no answer")), 3000);
      f.onload = () => {
        try {
          const h = f.contentWindow.webkit && f.contentWindow.webkit.messageHandlers.velmora;
          if (!h) return resolve((results[name] = "no handler"));
          h.postMessage({ cmd: "plugin:app|version", args: "{}" }).then(
            (r) => resolve((results[name] = "answered " + r)),
            (e) => resolve((results[name] = "refused " + e)));
        } catch (e) {
          resolve((results[name] = "threw " + e));
        }
      };
      document.body.appendChild(f);
    }));
    Promise.all(tries).then(async () => {
      for (const f of Object.values(frames)) f.remove();
      results.page = await window.__VELMORA_INTERNALS__.invoke("plugin:app|version", {});
      done(results);
    });`);
  // A refusal may come back as a rejected promise or as an error reply; never as a value.
  for (const name of ["blank", "srcdoc", "sandboxed"]) assert.doesNotMatch(outcome[name], /^answered (?!.*"ok":\s*false)/, `${name}: ${outcome[name]}`);
  assert.equal(typeof outcome.page, "string");
});

// A document of the application's own origin that is not one of its pages (a text/html blob the
// page made, shown in the top frame) gets neither the bridge nor its secret.
test("a blob document in the top frame gets no bridge", async () => {
  const own = await Driver.startIn(freshHome("shell-blob"));
  try {
    await own.waitForInterface();
    await own.execute(`
      const html = "<!doctype html><title>blob page</title><p>a blob</p>";
      location.href = URL.createObjectURL(new Blob([html], { type: "text/html" }));`);
    await own.waitFor(async () => (await own.url()).startsWith("blob:velmora://localhost/"));
    await own.waitFor(async () => (await own.execute("return document.title")) === "blob page");
    const seen = await own.execute(
      "return [typeof window.__VELMORA_INTERNALS__, typeof window.__VELMORA_DESKTOP__, typeof window.__velmoraPageChannel]");
    assert.deepEqual(seen, ["undefined", "undefined", "undefined"]);
  } finally {
    await own.quit();
  }
});
