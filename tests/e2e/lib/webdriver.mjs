// A small W3C WebDriver client for WebKitWebDriver, enough to drive the real program.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

// A fresh, empty home folder for one run of the program (its resolved path).
export function freshHome(name) {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), `velmora-e2e-${name}-`)));
}

// The environment that keeps every folder of the program inside `home`.
// Unless a test names its own network profile, the program gets one whose gateway is a closed
// loopback port, so nothing the interface asks of the gateway leaves the machine.
export function homeEnv(home, extra = {}) {
  let profile = {};
  if (!("VELMORA_TEST_QUORVEL_PROFILE" in extra)) {
    const file = path.join(home, "closed-gateway-profile.json");
    fs.mkdirSync(home, { recursive: true });
    fs.writeFileSync(file, JSON.stringify({ interface: { gateway_base: "http://127.0.0.1:9", user_intro_completed: true } }));
    profile = { VELMORA_TEST_QUORVEL_PROFILE: file };
  }
  return {
    ...profile,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    ...extra,
  };
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      if (res.ok) return;
    } catch {
      /* not up yet */
    }
    if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not start on port ${port}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export class Driver {
  // `pageLoadStrategy` "none" lets commands run while the page is still loading.
  static async start({ binary, args = ["--automation"], env = {}, pageLoadStrategy }) {
    const port = await freePort();
    const proc = spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      env: { ...process.env, ...env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let log = "";
    proc.stdout.on("data", (d) => (log += d));
    proc.stderr.on("data", (d) => (log += d));
    await waitForPort(port, 10000);
    const d = new Driver(port, proc, () => log);
    const res = await d.request("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          ...(pageLoadStrategy ? { pageLoadStrategy } : {}),
          "webkitgtk:browserOptions": { binary, args },
        },
      },
    });
    d.session = res.sessionId;
    return d;
  }

  constructor(port, proc, log) {
    this.port = port;
    this.proc = proc;
    this.log = log;
  }

  async request(method, path, body) {
    const res = await fetch(`http://127.0.0.1:${this.port}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok || (json.value && json.value.error)) {
      throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}\n${this.log()}`);
    }
    return json.value;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }

  title() {
    return this.request("GET", this.s("/title"));
  }

  url() {
    return this.request("GET", this.s("/url"));
  }

  windowRect() {
    return this.request("GET", this.s("/window/rect"));
  }

  // Runs `body` as an async function in the page; `done(value)` is the last argument.
  executeAsync(body, args = []) {
    return this.request("POST", this.s("/execute/async"), { script: body, args });
  }

  execute(body, args = []) {
    return this.request("POST", this.s("/execute/sync"), { script: body, args });
  }

  // Calls a command through the page's bridge: {ok: value} or {err: text}.
  invoke(cmd, args) {
    return this.executeAsync(
      `const [cmd, args, done] = arguments;
       window.__VELMORA_INTERNALS__.invoke(cmd, args).then(v => done({ ok: v === undefined ? null : v }), e => done({ err: e }));`,
      [cmd, args],
    );
  }

  // Calls a command that must succeed and answers its value.
  async ok(cmd, args = {}) {
    const r = await this.invoke(cmd, args);
    if (!("ok" in r)) throw new Error(`${cmd}: ${r.err}`);
    return r.ok;
  }

  // Finds one element by CSS selector (or XPath when `using` says so); answers its WebDriver id.
  async find(value, using = "css selector") {
    const el = await this.request("POST", this.s("/element"), { using, value });
    return el["element-6066-11e4-a52e-4f735466cecf"];
  }

  // Types into an element with real key events ("\uE007" is Enter).
  sendKeys(id, text) {
    return this.request("POST", this.s(`/element/${id}/value`), { text });
  }

  click(id) {
    return this.request("POST", this.s(`/element/${id}/click`), {});
  }

  // Runs `action` on the element `value` finds (CSS, or XPath when `using` says so) once there is
  // one. The page may replace the element between the finding and the action (a re-render, a
  // part that loads and takes its stand-in's place) or move it while it lays out (an element not
  // interactable for a moment): the element is then found again, until `timeoutMs` has passed.
  async withFresh(value, action, { using = "css selector", timeoutMs = 15000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      let id = null;
      try {
        id = await this.find(value, using);
      } catch (e) {
        if (!String(e).includes("no such element") || Date.now() > deadline) throw e;
      }
      if (id !== null) {
        try {
          return await action(id);
        } catch (e) {
          const passing = String(e).includes("stale element") || String(e).includes("element not interactable");
          if (!passing || Date.now() > deadline) throw e;
        }
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // Clicks the element `value` finds, found again if the page replaced it.
  clickOn(value, options) {
    return this.withFresh(value, (id) => this.click(id), options);
  }

  // Types `text` into the element `value` finds, found again if the page replaced it before the
  // typing began.
  typeInto(value, text, options) {
    return this.withFresh(value, (id) => this.sendKeys(id, text), options);
  }

  async screenshot() {
    return Buffer.from(await this.request("GET", this.s("/screenshot")), "base64");
  }

  // The inner text of the first element matching `selector` ("" when there is none).
  textOf(selector) {
    return this.execute(`return document.querySelector(arguments[0])?.innerText ?? "";`, [selector]);
  }

  // Clicks the enabled button inside `scope` whose text is `label`, once there is one.
  clickButton(label, scope = "body", timeoutMs = 10000) {
    return this.waitFor(
      () =>
        this.execute(
          `const b = [...document.querySelector(arguments[1])?.querySelectorAll("button") ?? []].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
           if (!b) return false; b.click(); return true;`,
          [label, scope],
        ),
      timeoutMs,
    );
  }

  async waitFor(fn, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const v = await fn();
      if (v) return v;
      if (Date.now() > deadline) throw new Error("timed out waiting");
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // Starts the program (VELMORA_BIN) with its folders inside `home` and waits for its page.
  static async startIn(home, { env = {}, args } = {}) {
    const driver = await Driver.start({ binary: process.env.VELMORA_BIN, env: homeEnv(home, env), ...(args ? { args } : {}) });
    await driver.waitForInterface();
    return driver;
  }

  // Waits until the program's own page (not the blank page before it) has loaded, its bridge is
  // in place and the interface has taken over the start page's first screen (an element found in
  // that screen is removed at the takeover).
  async waitForInterface(timeoutMs = 15000) {
    await this.waitFor(async () => {
      try {
        return await this.execute(
          "return location.protocol === 'velmora:' && document.readyState === 'complete' && !!window.__VELMORA_INTERNALS__ && !document.getElementById('first-screen')",
        );
      } catch {
        return false;
      }
    }, timeoutMs);
  }

  // Loads the page again through `change` (a statement run in the page: a reload, a new address)
  // and waits for the new page's interface. The old page is marked, so that it is never taken for
  // the new one; a navigation asked for while the page's own start-up is still changing its
  // address can be dropped, so it is asked for again while the marked page stays.
  async loadAgain(change = "location.reload()", timeoutMs = 30000) {
    let asked = 0;
    await this.waitFor(async () => {
      let still;
      try {
        still = await this.execute("return window.__beforeReload === true;");
      } catch {
        return false;
      }
      if (still && Date.now() - asked < 5000) return false;
      if (still || asked === 0) {
        asked = Date.now();
        await this.execute(`window.__beforeReload = true; setTimeout(() => { ${change}; }, 0); return true;`);
        return false;
      }
      return true;
    }, timeoutMs);
    await this.waitForInterface(timeoutMs);
  }

  async quit() {
    try {
      if (this.session) await this.request("DELETE", this.s(""));
    } catch (e) {
      // The program may already be gone; the driver process is stopped either way.
      void e;
    } finally {
      this.proc.kill("SIGTERM");
    }
  }
}

// A stand-in for the system's `open` inside `home` that records what it was asked to open, one
// line per call. Answers the PATH that finds it first and the record's file.
export function openStandIn(home) {
  const bin = path.join(home, "bin");
  fs.mkdirSync(bin, { recursive: true });
  const log = path.join(home, "open.log");
  // Its environment of the last run goes to `env`.
  const env = path.join(home, "open.env");
  fs.writeFileSync(path.join(bin, "open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${log}'\nenv > '${env}'\n`, { mode: 0o755 });
  return { PATH: `${bin}:${process.env.PATH}`, log, env };
}

// One run of the program with its page loaded: `body` runs against it, then the program is stopped.
export async function withProgram(env, body) {
  const driver = await Driver.start({ binary: process.env.VELMORA_BIN, env });
  try {
    await driver.waitForInterface();
    return await body(driver);
  } finally {
    await driver.quit();
  }
}
