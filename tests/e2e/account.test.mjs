// The account screens through the real program against the loopback gateway world: sign-in
// with the second factor (a recovery code) from the sidebar's dialog.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Driver, freshHome, homeEnv } from "./lib/webdriver.mjs";
import { startGatewayWorldProcess } from "./lib/gatewayWorld.mjs";
import { saveScreen } from "./lib/screen.mjs";

const binary = process.env.VELMORA_BIN;
const signer = path.resolve(path.dirname(binary), "../tests/snp-fake-signer");
let driver;
let home;
let world;

before(async () => {
  home = freshHome("account");
  const profile = path.join(home, "profile.json");
  world = await startGatewayWorldProcess(profile, signer);
  driver = await Driver.start({ binary, env: homeEnv(home, { VELMORA_TEST_QUORVEL_PROFILE: profile, no_proxy: "*" }) });
  await driver.waitForInterface();
});

after(async () => {
  if (driver) await driver.quit();
  if (world) world.proc.stdin.end();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const text = () => driver.execute("return document.body.innerText");
const clickButton = (label) =>
  driver.execute(
    `const b = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
     if (!b) return false; b.click(); return true;`,
    [label],
  );
const type = async (selector, value) => driver.typeInto(selector, value);
// The account security page is reached from Settings → General → Account.
const openAccountSecurity = async () => {
  await driver.waitFor(() => clickButton("Settings"));
  await driver.waitFor(() => clickButton("Account security"));
};

test("sign-in with a recovery code from the sidebar's dialog", async () => {
  await world.send("account.add-user", { username: "alice", password: "correct horse", totpSecret: "JBSWY3DPEHPK3PXP", recoveryCodes: ["rc-one-2345"] });
  await world.send("world.clear-log");
  await driver.waitFor(() => clickButton("Sign in"));
  await driver.waitFor(async () => (await text()).includes("Use your username, email, phone, and password."));
  await type('[data-testid="login-modal"] input[name="username"]', "Alice");
  await type('[data-testid="login-modal"] input[name="password"]', "correct horse");
  await driver.waitFor(() => driver.execute(`const f = document.querySelector('[data-testid="login-form"]'); f.requestSubmit(); return true;`));
  await driver.waitFor(() => clickButton("I cannot access my OTP / MFA"));
  await type('[data-testid="login-modal"] input[name="recoveryCode"]', "rc-one-2345");
  await driver.waitFor(() => clickButton("Verify"));
  await driver.waitFor(async () => (await text()).includes("@alice"), 15000);
  const paths = (await world.send("world.requests", { host: "gateway", path: "^/api/auth/(login|me)" })).map((r) => `${r.method} ${r.path}`);
  assert.deepEqual(paths.filter((p) => p.includes("login")), ["POST /api/auth/login", "POST /api/auth/login/mfa"]);
  assert.ok(paths.includes("GET /api/auth/me"));
  const user = await world.send("account.user", { username: "alice" });
  assert.deepEqual(user.recoveryCodes, [], "the recovery code is used up");
});

test("signed in, the Account tab has headings of one size and buttons of one width, in both languages", async () => {
  try {
    for (const lang of ["en", "zh-CN"]) {
      await driver.execute(`localStorage.setItem("velmora.locale", arguments[0]); window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`, [lang]);
      await driver.waitFor(async () => await driver.execute(`return !window.__beforeReload && document.documentElement.lang === arguments[0] && document.body.innerText.includes("@alice");`, [lang]), 20000);
      await driver.waitFor(() => driver.execute(`const b = [...document.querySelectorAll(".sidebar-account button")].find((x) => x.textContent.trim() === arguments[0]); if (!b) return false; b.click(); return true;`, [lang === "en" ? "Settings" : "设置"]), 10000);
      await driver.waitFor(() => driver.execute(`return !!document.querySelector('[data-testid="settings-sheet"] [data-testid="api-keys-panel"]');`), 10000);
      const look = await driver.execute(`const c = document.querySelector('[data-testid="settings-section-general"]');
        const sizes = [...c.querySelectorAll("h3")].map((h) => getComputedStyle(h).fontSize);
        const widths = [c.querySelector(".settings-wide"), c.querySelector(".settings-wide-action .ui-button")].map((b) => Math.round(b.getBoundingClientRect().width));
        return { sizes, widths, h2: c.querySelectorAll("h2").length };`);
      assert.ok(look.sizes.length >= 2 && look.sizes.every((s) => s === look.sizes[0]), JSON.stringify(look));
      assert.equal(look.widths[0], look.widths[1], JSON.stringify(look));
      assert.equal(look.h2, 0, JSON.stringify(look));
      await new Promise((r) => setTimeout(r, 200));
      saveScreen(`account-tab-signed-in-${lang}.png`);
      await driver.execute(`document.querySelector('[data-testid="settings-sheet"] .ui-sheet-close').click(); return true;`);
    }
  } finally {
    await driver.execute(`localStorage.setItem("velmora.locale", "en"); window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`);
    await driver.waitFor(async () => await driver.execute(`return !window.__beforeReload && document.body.innerText.includes("@alice");`), 20000);
  }
});

test("registration, verification with the development code, then signed in; sign-out forgets the tokens", async () => {
  await clickButton("Sign out");
  await driver.waitFor(() => clickButton("Register"));
  await driver.waitFor(async () => (await text()).includes("Create account"));
  await type('input[name="username"]', "Bob_2");
  await driver.waitFor(async () => (await text()).includes("@bob_2 is available"));
  await type('input[name="email"]', "bob@example.test");
  await type('input[name="password"]', "long enough 1");
  await type('input[name="passwordConfirm"]', "long enough 1");
  await driver.waitFor(() => clickButton("Continue"));
  await driver.waitFor(async () => (await text()).includes("Dev code: "));
  const user = await world.send("account.user", { username: "bob_2" });
  assert.ok((await text()).includes(`Dev code: ${user.code}`));
  assert.ok((await text()).includes("bo***@example.test"));
  await driver.waitFor(() => clickButton("Verify"));
  await driver.waitFor(async () => (await text()).includes("@bob_2"), 15000);
  assert.equal((await world.send("account.user", { username: "bob_2" })).verificationStatus, "verified");

  await driver.waitFor(() => clickButton("Sign out"));
  await driver.waitFor(async () => !(await text()).includes("@bob_2"));
  const stored = [await driver.ok("auth_get_access_token"), await driver.ok("auth_get_refresh_token")];
  assert.deepEqual(stored.map((v) => v ?? ""), ["", ""]);
});

test("at start an expired access token with a valid refresh token restores the user with one refresh and one /me", async () => {
  await world.send("account.set-access-lifetime", { seconds: -60 });
  const tokens = await world.send("account.issue", { username: "alice" });
  await world.send("account.set-access-lifetime", { seconds: 3600 });
  await driver.ok("auth_set_access_token", { token: tokens.accessToken });
  await driver.ok("auth_set_refresh_token", { token: tokens.refreshToken });
  await world.send("world.clear-log");
  await driver.loadAgain();
  await driver.waitFor(async () => (await text()).includes("@alice"), 15000);
  const paths = (await world.send("world.requests", { host: "gateway", path: "^/api/auth/(refresh|me)" })).map((r) => `${r.method} ${r.path}`);
  assert.deepEqual(paths, ["POST /api/auth/refresh", "GET /api/auth/me"]);
});

test("the account export is saved in the Downloads folder", async () => {
  await openAccountSecurity();
  await driver.waitFor(() => clickButton("Export JSON"), 15000);
  const file = path.join(home, "Downloads", "velmora-account-export.json");
  await driver.waitFor(() => fs.existsSync(file) && fs.statSync(file).size > 0, 15000);
  const data = JSON.parse(fs.readFileSync(file, "utf8"));
  assert.equal(data.user.username, "alice");
  await driver.waitFor(async () => (await text()).includes(`Saved to ${file}`));
});

test("two-factor enrolment: the QR code shown decodes to the secret the gateway holds, and its code enables it", async () => {
  const { default: jsQR } = await import("../../web/node_modules/jsqr/dist/jsQR.js");
  await driver.waitFor(() =>
    driver.execute(`const a = [...document.querySelectorAll("a, button")].find((x) => x.textContent.trim() === "Back to chat"); a?.click(); return !!a;`),
  );
  await driver.waitFor(() => clickButton("Sign out"));
  await driver.waitFor(async () => !(await text()).includes("@alice"));
  await world.send("account.add-user", { username: "erin", password: "erin password 1" });
  await driver.waitFor(() => clickButton("Sign in"));
  await driver.waitFor(async () => (await text()).includes("Use your username, email, phone, and password."));
  await type('[data-testid="login-modal"] input[name="username"]', "erin");
  await type('[data-testid="login-modal"] input[name="password"]', "erin password 1");
  await driver.execute(`document.querySelector('[data-testid="login-form"]').requestSubmit(); return true;`);
  await driver.waitFor(async () => (await text()).includes("@erin"), 15000);
  await openAccountSecurity();
  await driver.waitFor(() => driver.execute(`return !!document.querySelector('input[name="enrollPassword"]');`), 15000);
  await type('input[name="enrollPassword"]', "erin password 1");
  await driver.waitFor(() => clickButton("Verify password"));
  // The picture as the page drew it, read back pixel by pixel and decoded here.
  const pixels = await driver.waitFor(
    () =>
      driver.execute(`
        const img = document.querySelector('[data-testid="totp-qr"]');
        if (!img || !img.complete || img.naturalWidth === 0) return null;
        const c = document.createElement("canvas");
        c.width = img.naturalWidth; c.height = img.naturalHeight;
        const g = c.getContext("2d"); g.drawImage(img, 0, 0);
        return { w: c.width, h: c.height, data: Array.from(g.getImageData(0, 0, c.width, c.height).data) };`),
    15000,
  );
  const qr = jsQR(Uint8ClampedArray.from(pixels.data), pixels.w, pixels.h);
  assert.ok(qr, "the QR code decodes");
  const uri = new URL(qr.data);
  assert.equal(uri.protocol, "otpauth:");
  const secret = uri.searchParams.get("secret");
  const code = await world.send("account.totp-code", { secret });
  await type('input[name="confirmCode"] ~ [data-testid="code-input"]', code);
  await driver.waitFor(() => clickButton("Enable two-factor"));
  await driver.waitFor(async () => (await text()).includes("Backup codes"), 15000);
  const erin = await world.send("account.user", { username: "erin" });
  assert.equal(erin.totpSecret, secret, "the gateway enabled the secret the picture carried");
  assert.ok(erin.recoveryCodes.length > 0);
});

test("with the gateway unreachable, sign-out still signs out and forgets the stored tokens", async () => {
  await driver.waitFor(() =>
    driver.execute(`const a = [...document.querySelectorAll("a, button")].find((x) => x.textContent.trim() === "Back to chat"); a?.click(); return !!a;`),
  );
  assert.ok(await driver.ok("auth_get_refresh_token"), "signed in with a stored refresh token");
  await world.send("world.clear-log");
  await world.send("world.hang-up", { path: "^/api/" });
  try {
    await driver.waitFor(() => clickButton("Sign out"));
    await driver.waitFor(async () => !(await text()).includes("@erin"), 15000);
    const stored = [await driver.ok("auth_get_access_token"), await driver.ok("auth_get_refresh_token")];
    assert.deepEqual(stored.map((v) => v ?? ""), ["", ""]);
    assert.ok((await world.send("world.requests", { host: "gateway", path: "^/api/auth/logout$" })).length === 1, "the sign-out was tried");
  } finally {
    await world.send("world.hang-up", { path: null });
  }
});
