// The page extension travels inside the program: in an installed layout with another build's
// extension beside the program and under the prefix, the web process runs the program's own,
// written to a private folder named by its build, and the page's channel works. When the
// extension cannot be written, is told of another build, or is refused by the program, the page
// works through script messages and the diagnostics log says why.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { Driver, freshHome, homeEnv } from "./lib/webdriver.mjs";
import { anotherBuild, installBuild, loadedModules } from "./lib/pageModule.mjs";

const built = process.env.VELMORA_BIN;
const builtModule = fs.readFileSync(path.join(path.dirname(built), "page_extension", "libvelmora-page.so"));
const sha = (buf) => crypto.createHash("sha256").update(buf).digest("hex");
const IDENTIFIER = "app.velmora.desktop";

let server;
let base;
const homes = [];

before(async () => {
  server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
    res.write("hello ");
    setTimeout(() => res.end("wörld"), 20);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
});

after(() => {
  server?.close();
  for (const h of homes) fs.rmSync(h, { recursive: true, force: true });
});

// A home with the program installed under <home>/prefix (`cmake --install`), started with `env`.
async function startInstalled(name, env = {}, prepare = () => {}) {
  const home = freshHome(name);
  homes.push(home);
  const prefix = path.join(home, "prefix");
  const program = installBuild(built, prefix);
  const runtime = path.join(home, "runtime");
  fs.mkdirSync(runtime, { mode: 0o700 });
  const commandLog = path.join(home, "commands.log");
  prepare({ home, prefix, runtime });
  const driver = await Driver.start({
    binary: program,
    env: homeEnv(home, { XDG_RUNTIME_DIR: runtime, VELMORA_TEST_COMMAND_LOG: commandLog, no_proxy: "*", ...env }),
  });
  await driver.waitForInterface();
  return { home, prefix, runtime, program, driver, commandLog };
}

// A streamed POST through the page, its chunks joined once it has replied.
async function streamThroughPage(driver) {
  return driver.executeAsync(
    `const [url, done] = arguments;
     const I = window.__VELMORA_INTERNALS__;
     const messages = [];
     const id = I.transformCallback((p) => { if (!p.end) messages.push(p); });
     I.invoke("vrim_client_http_post_stream", { req: { url, headers: {}, body: "" }, requestId: "page-module", onEvent: "__CHANNEL__:" + id })
       .then(
         () => done({ text: messages.sort((a, b) => a.index - b.index).filter((m) => m.message.type === "chunk").map((m) => m.message.data).join("") }),
         (e) => done({ error: String(e) }));`,
    [`${base}/stream`],
  );
}

const channelBodies = (log) => (fs.existsSync(log) ? fs.readFileSync(log, "utf8").split("\n").filter((l) => l === "(body) channel").length : 0);
const diagnostics = (home) => {
  const file = path.join(home, "config", IDENTIFIER, "velmora-diagnostics.log");
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
};
const mode = (p) => fs.statSync(p).mode & 0o777;

test("installed beside another build's extension, the page runs the program's own from its private folder", async () => {
  const other = anotherBuild(builtModule);
  const run = await startInstalled("page-module-installed", {}, ({ prefix }) => {
    for (const dir of [path.join(prefix, "bin", "web-extensions"), path.join(prefix, "lib", "velmora", "web-extensions")]) {
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, "libvelmora-page.so"), other, { mode: 0o755 });
    }
  });
  try {
    assert.deepEqual(await streamThroughPage(run.driver), { text: "hello wörld" });
    assert.equal(channelBodies(run.commandLog), 1, "the stream came on the page's channel");
    const folder = path.join(run.runtime, IDENTIFIER, `page-${sha(builtModule)}`);
    assert.deepEqual(loadedModules(run.program), [path.join(folder, "libvelmora-page.so")]);
    assert.deepEqual(fs.readdirSync(folder), ["libvelmora-page.so"]);
    assert.equal(sha(fs.readFileSync(path.join(folder, "libvelmora-page.so"))), sha(builtModule));
    assert.equal(mode(folder), 0o700);
    assert.equal(mode(path.dirname(folder)), 0o700);
    assert.equal(mode(path.join(folder, "libvelmora-page.so")), 0o500);
    // The other build's files are left as they were, and nothing was said of the channel.
    assert.equal(sha(fs.readFileSync(path.join(run.prefix, "lib", "velmora", "web-extensions", "libvelmora-page.so"))), sha(other));
    assert.doesNotMatch(diagnostics(run.home), /page channel unavailable/);
  } finally {
    await run.driver.quit();
  }
});

// Each way the page can be left without a channel: what the log says, and whether the
// extension was loaded at all.
const WITHOUT_CHANNEL = [
  {
    name: "the extension cannot be written",
    env: {},
    prepare: ({ home, runtime }) => {
      fs.chmodSync(runtime, 0o755);
      // The cache's folder for extensions is a file.
      fs.mkdirSync(path.join(home, "cache", IDENTIFIER), { recursive: true });
      fs.writeFileSync(path.join(home, "cache", IDENTIFIER, "page-extensions"), "");
    },
    says: (run) =>
      `WARN page channel unavailable | the page extension could not be written: ${run.runtime} is not a private folder of this user; ` +
      `${path.join(run.home, "cache", IDENTIFIER, "page-extensions")} is not a folder of this user`,
    loaded: false,
  },
  {
    name: "the extension is told of another build",
    env: { VELMORA_TEST_PAGE_BUILD: "0".repeat(64) },
    says: () =>
      `WARN page channel unavailable | the page extension is of another build than the program (${sha(builtModule).slice(0, 12)}, the program's 000000000000)`,
    loaded: true,
  },
  {
    name: "the program refuses the extension's channel",
    env: { VELMORA_TEST_PAGE_BUILD_SAID: "1".repeat(64) },
    says: () =>
      "WARN page channel unavailable | the program refused this page's channel before anything came on it (its extension is not of the program's build)",
    loaded: true,
  },
];

for (const c of WITHOUT_CHANNEL) {
  test(`when ${c.name}, the page works through script messages and the diagnostics log says why`, async () => {
    const run = await startInstalled(`page-module-${c.loaded ? "loaded" : "unwritten"}`, c.env, c.prepare ?? (() => {}));
    try {
      await run.driver.waitFor(async () => diagnostics(run.home).includes("page channel unavailable"), 10000);
      const log = diagnostics(run.home);
      assert.ok(log.includes(c.says(run)), log);
      assert.equal(log.match(/page channel unavailable/g).length, 1, "said once");
      assert.deepEqual(await streamThroughPage(run.driver), { text: "hello wörld" });
      assert.equal(channelBodies(run.commandLog), 0, "nothing came on a channel");
      assert.equal(loadedModules(run.program).length, c.loaded ? 1 : 0);
    } finally {
      await run.driver.quit();
    }
  });
}
