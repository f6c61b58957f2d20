// The token store through the real program and the session's real keyring: a token stored in
// one run is read back in the next, a token file left by an earlier build is read and removed
// when the next token is stored, and with no secret store reachable the commands answer with
// its error while the old file's token stays readable.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { freshHome, homeEnv, withProgram } from "./lib/webdriver.mjs";

const APP_ID = "app.velmora.desktop";

// The keyring lives as long as the whole end-to-end run, and earlier files sign in; each case
// here starts from an empty store.
function newHome() {
  for (const name of ["auth_access_token", "auth_refresh_token"]) {
    spawnSync("secret-tool", ["clear", "application", APP_ID, "token", name]);
  }
  return freshHome("tokens");
}



const ok = (driver, cmd, args) => driver.ok(cmd, args);

// The keyring item as another Secret Service client sees it (null when there is none).
function keyringItem(name) {
  const r = spawnSync("secret-tool", ["lookup", "application", APP_ID, "token", name], { encoding: "utf8" });
  return r.status === 0 ? r.stdout : null;
}

// Every file under `dir` whose bytes hold `text`. The web view's helper processes
// may still be closing their storage files (SQLite's -shm/-wal) after the window
// has gone, so a file listed and then removed is skipped, not an error.
function filesHolding(dir, text) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile()) continue;
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    let bytes;
    try {
      bytes = fs.readFileSync(file);
    } catch (err) {
      if (err.code === "ENOENT") continue;
      throw err;
    }
    if (bytes.includes(text)) found.push(file);
  }
  return found;
}

test("a token stored in one run is read back after a restart, from the keyring only", async () => {
  const home = newHome();
  try {
    const env = homeEnv(home);
    await withProgram(env, async (d) => {
      assert.equal(await ok(d, "auth_get_access_token"), null);
      assert.equal(await ok(d, "auth_set_access_token", { token: "  e2e-access-7Qz \n" }), null);
      assert.equal(await ok(d, "auth_set_refresh_token", { token: "e2e-refresh-9Kp" }), null);
      assert.equal(await ok(d, "auth_get_access_token"), "e2e-access-7Qz");
    });
    assert.equal(keyringItem("auth_access_token"), "e2e-access-7Qz");
    assert.equal(keyringItem("auth_refresh_token"), "e2e-refresh-9Kp");
    assert.deepEqual(filesHolding(home, "e2e-access-7Qz"), [], "no token is written to a file");

    await withProgram(env, async (d) => {
      assert.equal(await ok(d, "auth_get_access_token"), "e2e-access-7Qz");
      assert.equal(await ok(d, "auth_get_refresh_token"), "e2e-refresh-9Kp");
      // An empty token forgets it; the clear command does the same for the other kind.
      assert.equal(await ok(d, "auth_set_access_token", { token: " \n" }), null);
      assert.equal(await ok(d, "auth_clear_refresh_token"), null);
      assert.equal(await ok(d, "auth_get_access_token"), null);
      assert.equal(await ok(d, "auth_get_refresh_token"), null);
    });
    assert.equal(keyringItem("auth_access_token"), null);
    assert.equal(keyringItem("auth_refresh_token"), null);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test("a token file of an earlier build is read, and removed when the next token is stored", async () => {
  const home = newHome();
  try {
    const env = homeEnv(home);
    const dataDir = path.join(home, "data", APP_ID);
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(path.join(dataDir, "auth_access_token"), "legacy-access\n");
    fs.writeFileSync(path.join(dataDir, "auth_refresh_token"), "  legacy-refresh\n");

    await withProgram(env, async (d) => {
      assert.equal(await ok(d, "auth_get_access_token"), "legacy-access");
      assert.ok(fs.existsSync(path.join(dataDir, "auth_access_token")), "reading keeps the file");
      assert.equal(await ok(d, "auth_set_access_token", { token: "fresh-access" }), null);
      assert.equal(fs.existsSync(path.join(dataDir, "auth_access_token")), false);
      // The other kind is untouched.
      assert.ok(fs.existsSync(path.join(dataDir, "auth_refresh_token")));
      assert.equal(await ok(d, "auth_get_refresh_token"), "legacy-refresh");
    });
    assert.equal(keyringItem("auth_access_token"), "fresh-access");

    await withProgram(env, async (d) => {
      assert.equal(await ok(d, "auth_get_access_token"), "fresh-access");
      assert.equal(await ok(d, "auth_clear_refresh_token"), null);
      assert.equal(fs.existsSync(path.join(dataDir, "auth_refresh_token")), false);
      assert.equal(await ok(d, "auth_clear_access_token"), null);
    });
    assert.equal(keyringItem("auth_access_token"), null);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test("with no secret store reachable the commands answer its error and an old token file still reads", async () => {
  const home = newHome();
  try {
    // A session bus address where nothing listens: the secret store cannot be reached.
    const env = homeEnv(home, { DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, "no-bus")}`, NO_AT_BRIDGE: "1" });
    const dataDir = path.join(home, "data", APP_ID);
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(path.join(dataDir, "auth_refresh_token"), "legacy-refresh\n");

    await withProgram(env, async (d) => {
      const expectStoreError = (r, what) => {
        assert.ok("err" in r, `${what} should fail: ${JSON.stringify(r)}`);
        assert.match(r.err, /^secret store: \S/, what);
      };
      expectStoreError(await d.invoke("auth_get_access_token", {}), "get with nothing stored");
      assert.equal(await ok(d, "auth_get_refresh_token"), "legacy-refresh");

      expectStoreError(await d.invoke("auth_set_access_token", { token: "not-kept" }), "set");
      expectStoreError(await d.invoke("auth_get_access_token", {}), "get after a failed set");
      expectStoreError(await d.invoke("auth_set_refresh_token", { token: "" }), "set of an empty token");
      expectStoreError(await d.invoke("auth_clear_refresh_token", {}), "clear");
      // A failed store leaves the old file and its token in place.
      assert.equal(fs.readFileSync(path.join(dataDir, "auth_refresh_token"), "utf8"), "legacy-refresh\n");
      assert.equal(await ok(d, "auth_get_refresh_token"), "legacy-refresh");
    });
    assert.deepEqual(filesHolding(home, "not-kept"), []);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test("with no session bus at all a store fails at once with the secret store's text and later commands answer", async () => {
  const home = newHome();
  try {
    const runtime = path.join(home, "runtime");
    fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
    // No bus address and no bus socket in the runtime folder (undefined leaves the variable out).
    const env = homeEnv(home, { DBUS_SESSION_BUS_ADDRESS: undefined, XDG_RUNTIME_DIR: runtime, NO_AT_BRIDGE: "1" });
    await withProgram(env, async (d) => {
      const noBus = "secret store: there is no session bus to reach the desktop's secret service on";
      assert.deepEqual(await d.invoke("auth_set_access_token", { token: "not-kept" }), { err: noBus });
      assert.deepEqual(await d.invoke("auth_get_access_token", {}), { err: noBus });
      assert.deepEqual(await d.invoke("auth_clear_refresh_token", {}), { err: noBus });
      // Commands after them are not held back.
      assert.ok("ok" in (await d.invoke("desktop_get_chat_root", {})));
    });
    assert.deepEqual(filesHolding(home, "not-kept"), []);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});
