// The interface's frame in the real program: the desktop's dark appearance, read from the
// desktop portal on the session bus, reaches the first paint and later switches are followed;
// routes survive a reload; concurrent token loads share one native call; an uncaught error
// lands in velmora-diagnostics.log as one line; the page's icons resolve.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { freshHome, homeEnv, withProgram } from "./lib/webdriver.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const APP_ID = "app.velmora.desktop";
const ORIGIN = "velmora://localhost";

function newHome() {
  return freshHome("interface");
}

// The program may still be writing into its folders for a moment after it was told to end.
function removeHome(home) {
  fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}



// The fake desktop portal on a bus of its own: {address, set(scheme), stop()}.
async function startPortal(scheme) {
  const child = spawn("/usr/bin/python3", [path.join(here, "..", "fakes", "appearance_portal.py"), String(scheme)], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const seen = [];
  lines.on("line", (line) => {
    const i = waiting.findIndex((w) => line.startsWith(w.prefix));
    if (i >= 0) waiting.splice(i, 1)[0].resolve(line);
    else seen.push(line);
  });
  const next = (prefix) =>
    new Promise((resolve, reject) => {
      const i = seen.findIndex((l) => l.startsWith(prefix));
      if (i >= 0) return resolve(seen.splice(i, 1)[0]);
      waiting.push({ prefix, resolve });
      child.once("exit", (code) => reject(new Error(`the fake portal ended (${code})`)));
    });
  const address = (await next("address ")).slice("address ".length);
  return {
    address,
    async set(value) {
      child.stdin.write(`set ${value}\n`);
      await next(`changed ${value}`);
    },
    stop() {
      return new Promise((resolve) => {
        child.once("exit", resolve);
        child.stdin.end();
      });
    },
  };
}

// The look of the page as the user sees it.
const LOOK = `
  const root = document.documentElement;
  const meta = document.querySelector('meta[name="theme-color"]');
  return {
    prefersDark: matchMedia("(prefers-color-scheme: dark)").matches,
    dark: root.classList.contains("dark"),
    theme: root.getAttribute("data-theme"),
    background: getComputedStyle(document.body).backgroundColor,
    meta: meta && meta.getAttribute("content"),
    marker: localStorage.getItem("velmora.os-appearance"),
    hour: new Date().getHours(),
  };`;

const mainPageShown = (d) => d.execute(`return !!document.querySelector('[data-testid="main-page"]')`);

test("a dark desktop gives a dark first paint; a switch while running hands Auto to the time of day", async () => {
  const home = newHome();
  const portal = await startPortal(1);
  try {
    // The program talks to this bus only: the portal is the one there, nothing is activated.
    const env = homeEnv(home, { DBUS_SESSION_BUS_ADDRESS: portal.address, NO_AT_BRIDGE: "1" });
    await withProgram(env, async (d) => {
      await d.waitFor(() => mainPageShown(d));
      const look = await d.execute(LOOK);
      assert.deepEqual(
        { ...look, hour: undefined },
        {
          prefersDark: true,
          dark: true,
          theme: "dark",
          background: "rgb(17, 24, 39)",
          meta: "#111827",
          // No change was seen while the page ran: the desktop's setting was in place before it.
          marker: null,
          hour: undefined,
        },
      );

      // The boot script on its own, as it runs before the interface's scripts, decides dark too.
      const boot = await d.executeAsync(`
        const done = arguments[arguments.length - 1];
        const root = document.documentElement;
        root.classList.remove("dark");
        root.removeAttribute("data-theme");
        const s = document.createElement("script");
        s.src = "/theme-boot.js";
        s.onload = () => done({ dark: root.classList.contains("dark"), theme: root.getAttribute("data-theme") });
        s.onerror = () => done({ error: "theme-boot.js did not load" });
        document.head.appendChild(s);`);
      assert.deepEqual(boot, { dark: true, theme: "dark" });

      // The desktop turns light while the interface runs: the page's media query follows, the
      // marker is set, and with no fixed choice the time of day decides from now on.
      await portal.set(2);
      await d.waitFor(async () => (await d.execute(LOOK)).prefersDark === false);
      const after = await d.waitFor(async () => {
        const l = await d.execute(LOOK);
        return l.marker === "auto" ? l : null;
      });
      const expected = after.hour >= 7 && after.hour < 19 ? "light" : "dark";
      await d.waitFor(async () => (await d.execute(LOOK)).theme === expected);
    });

    // After a restart the marker still hands Auto to the time of day, whatever the desktop says.
    await portal.set(1);
    await withProgram(env, async (d) => {
      await d.waitFor(() => mainPageShown(d));
      const look = await d.execute(LOOK);
      assert.equal(look.prefersDark, true);
      assert.equal(look.marker, "auto");
      assert.equal(look.theme, look.hour >= 7 && look.hour < 19 ? "light" : "dark");
    });
  } finally {
    await portal.stop();
    removeHome(home);
  }
});

test("routes: a reload or a direct address shows the same screen; unknown paths become the main page", async () => {
  const home = newHome();
  try {
    await withProgram(homeEnv(home), async (d) => {
      // The window opens index.html; the router replaces it with "/" and adds no history entry.
      await d.waitFor(() => mainPageShown(d));
      assert.deepEqual(await d.execute("return [location.pathname, history.length]"), ["/", 1]);

      const screens = [
        ["/account/security", "account-security-page"],
        ["/login", "login-page"],
        ["/privacy", "privacy-page"],
        ["/app", "main-page"],
      ];
      for (const [route, testId] of screens) {
        // Navigated in the page, then the window reloaded: the embedded server answers the page
        // for the route's address and the route table shows the same screen.
        await d.execute(
          `history.pushState(null, "", arguments[0]); dispatchEvent(new PopStateEvent("popstate"));`,
          [route],
        );
        const shown = `return location.pathname === arguments[0] && !!document.querySelector('[data-testid="' + arguments[1] + '"]')`;
        await d.waitFor(() => d.execute(shown, [route, testId]));
        await d.request("POST", d.s("/refresh"), {});
        await d.waitForInterface();
        await d.waitFor(() => d.execute(shown, [route, testId]));
      }

      // A direct address of a path no route names is replaced by "/".
      await d.request("POST", d.s("/url"), { url: `${ORIGIN}/settings?x=1` });
      await d.waitForInterface();
      await d.waitFor(() => mainPageShown(d));
      assert.equal(await d.execute("return location.pathname"), "/");
    });
  } finally {
    removeHome(home);
  }
});

test("three token loads at once make one native call and share its answer", async () => {
  const home = newHome();
  const commandLog = path.join(home, "commands.log");
  try {
    await withProgram(homeEnv(home, { VELMORA_TEST_COMMAND_LOG: commandLog }), async (d) => {
      await d.waitFor(() => mainPageShown(d));
      assert.deepEqual(await d.invoke("auth_set_access_token", { token: "e2e-shared-access" }), { ok: null });
      const calls = () =>
        fs
          .readFileSync(commandLog, "utf8")
          .split("\n")
          .filter((c) => c === "auth_get_access_token").length;
      // The interface's own loads at start (the sign-in check) have settled; count from here.
      await d.waitFor(async () => calls() >= 1);
      for (let last = -1; calls() !== last; ) {
        last = calls();
        await new Promise((r) => setTimeout(r, 1000));
      }
      const before = calls();
      const answers = await d.executeAsync(`
        const done = arguments[arguments.length - 1];
        const a = window.__VELMORA_AUTOMATION__;
        Promise.all([a.hydrateAccessTokenFromSecureStore(), a.hydrateAccessTokenFromSecureStore(), a.hydrateAccessTokenFromSecureStore()])
          .then(done, (e) => done({ error: String(e) }));`);
      assert.deepEqual(answers, ["e2e-shared-access", "e2e-shared-access", "e2e-shared-access"]);
      assert.equal(calls() - before, 1);

      // Once settled, the next load asks again.
      assert.equal(
        await d.executeAsync(`const done = arguments[0]; window.__VELMORA_AUTOMATION__.hydrateAccessTokenFromSecureStore().then(done);`),
        "e2e-shared-access",
      );
      assert.equal(calls() - before, 2);
      assert.deepEqual(await d.invoke("auth_set_access_token", { token: "" }), { ok: null });
    });
  } finally {
    removeHome(home);
  }
});

test("an uncaught error and an unhandled rejection reach velmora-diagnostics.log, each as one line", async () => {
  const home = newHome();
  const logFile = path.join(home, "config", APP_ID, "velmora-diagnostics.log");
  try {
    await withProgram(homeEnv(home), async (d) => {
      await d.waitFor(() => mainPageShown(d));
      await d.execute(`
        setTimeout(() => { throw new Error("e2e uncaught\\n[2020-01-01T00:00:00.000Z] ERROR forged line"); }, 0);
        Promise.reject("e2e rejected\\nsecond line");`);
      const lines = await d.waitFor(() => {
        if (!fs.existsSync(logFile)) return null;
        const text = fs.readFileSync(logFile, "utf8");
        return text.includes("e2e uncaught") && text.includes("e2e rejected") ? text.split("\n") : null;
      });
      assert.equal(lines.at(-1), "", "the file ends with a line feed");
      const error = lines.filter((l) => l.includes("e2e uncaught"));
      const rejection = lines.filter((l) => l.includes("e2e rejected"));
      assert.equal(error.length, 1);
      assert.equal(rejection.length, 1);
      assert.match(error[0], /^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] ERROR .*e2e uncaught \[2020-01-01T00:00:00\.000Z\] ERROR forged line/);
      assert.match(rejection[0], /^\[[^\]]+\] ERROR unhandledrejection \| .*e2e rejected second line/);
      // No line of the file was forged by the message's line break.
      assert.ok(!lines.some((l) => l.startsWith("[2020-01-01")));

      // The page's own log holds the same entries.
      const stored = await d.execute(`return JSON.parse(localStorage.getItem("velmora.diagnostics.v1")).entries.map(e => e.message)`);
      assert.ok(stored.some((m) => m.includes("e2e uncaught")));
      assert.ok(stored.includes("unhandledrejection"));
    });
  } finally {
    removeHome(home);
  }
});

// The interface's pictures, all drawn from the logo by the build, with their sizes.
const PICTURES = {
  "/favicon-16x16.png": [16, 16],
  "/favicon-32x32.jpg": [32, 32],
  "/apple-touch-icon.jpg": [180, 180],
  "/android-chrome-192x192.jpg": [192, 192],
  "/android-chrome-512x512.jpg": [512, 512],
  "/og-image.png": [1200, 630],
  "/velmora-logo-large.png": [512, 512],
  "/velmora-logo-rect.jpg": [1200, 630],
  "/velmora-logo-bg.jpg": [1024, 1024],
  "/favicon.svg": [64, 64],
  "/velmora-logo.svg": [64, 64],
  "/velmora-mark.svg": [48, 44],
};

test("the icons and images the page names are served", async () => {
  const home = newHome();
  try {
    await withProgram(homeEnv(home), async (d) => {
      const got = await d.executeAsync(`
        const done = arguments[arguments.length - 1];
        const refs = [...document.querySelectorAll('link[rel~="icon"], link[rel="apple-touch-icon"], meta[property="og:image"]')]
          .map((el) => el.getAttribute("href") ?? el.getAttribute("content"));
        Promise.all(refs.map(async (ref) => {
          const res = await fetch(ref);
          const bytes = new Uint8Array(await res.arrayBuffer());
          return [ref, res.status, res.headers.get("content-type"), Array.from(bytes.slice(0, 4))];
        })).then(done, (e) => done(String(e)));`);
      const magic = { "image/png": [0x89, 0x50, 0x4e, 0x47], "image/jpeg": [0xff, 0xd8, 0xff] };
      assert.deepEqual(
        got.map(([ref]) => ref).sort(),
        ["/apple-touch-icon.jpg", "/favicon-16x16.png", "/favicon-32x32.jpg", "/favicon.svg", "/og-image.png"],
      );
      for (const [ref, status, type, head] of got) {
        assert.equal(status, 200, ref);
        if (ref.endsWith(".svg")) {
          assert.match(type, /^image\/svg\+xml/, ref);
          continue;
        }
        const want = ref.endsWith(".png") ? "image/png" : "image/jpeg";
        assert.equal(type.split(";")[0], want, ref);
        assert.deepEqual(head.slice(0, magic[want].length), magic[want], ref);
      }
      // Every picture drawn from the logo is there, at its size.
      const pictures = await d.executeAsync(`
        const done = arguments[arguments.length - 1];
        const names = ${JSON.stringify(Object.keys(PICTURES))};
        Promise.all(names.map((ref) => new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve([ref, img.naturalWidth, img.naturalHeight]);
          img.onerror = () => resolve([ref, 0, 0]);
          img.src = ref;
        }))).then(done);`);
      assert.deepEqual(Object.fromEntries(pictures.map(([ref, w, h]) => [ref, [w, h]])), PICTURES);
    });
  } finally {
    removeHome(home);
  }
});
