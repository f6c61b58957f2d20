// The data-folder file access, the skill files and dropped files through the real program: a
// table of paths (links out of the data folder included), a skill draft's round trip, and
// files dragged onto the window in a real X drag and drop, read back through the command the
// interface uses, while a path that was never dropped is refused; and files chosen in the
// desktop's real file dialog, typed into it through XTest.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Driver, freshHome } from "./lib/webdriver.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
let driver;
let home;
let root;

before(async () => {
  home = freshHome("vault");
  driver = await Driver.startIn(home);
  root = await ok("desktop_ensure_chat_root");
});

after(async () => {
  if (driver) await driver.quit();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const ok = (cmd, args) => driver.ok(cmd, args);

const EMPTY = "path must not be empty";
const NOT_RELATIVE = "path must be relative and must not contain '..'";
const SEGMENT = "invalid path segment";
const ESCAPES = "path escapes data root";

test("data-folder paths: the rules in order, and no link leads out of the data folder", async () => {
  const outside = path.join(home, "outside");
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(outside, "secret.txt"), "outside secret");
  fs.mkdirSync(path.join(root, "sub"));
  fs.writeFileSync(path.join(root, "sub", "f.txt"), "inside");
  fs.symlinkSync(outside, path.join(root, "out"));
  fs.symlinkSync(path.relative(root, outside), path.join(root, "rel_out"));
  fs.symlinkSync(path.join(outside, "not-yet.txt"), path.join(root, "dangling_out"));
  fs.symlinkSync("sub/later.txt", path.join(root, "dangling_in"));
  fs.symlinkSync("sub", path.join(root, "in_link"));

  const read = (p) => ["desktop_vault_read_utf8", { relPath: p }];
  const write = (p) => ["desktop_vault_write_utf8", { relPath: p, content: "written" }];
  const mkdir = (p) => ["desktop_vault_mkdir", { relDir: p }];
  const list = (p) => ["desktop_vault_list_names", { relDir: p }];
  const exists = (p) => ["desktop_vault_exists", { relPath: p }];
  const isDir = (p) => ["desktop_vault_is_directory", { relPath: p }];
  const cases = [
    [read(""), { err: EMPTY }],
    [write(" \t "), { err: EMPTY }],
    [read("/etc/passwd"), { err: NOT_RELATIVE }],
    [read(".."), { err: NOT_RELATIVE }],
    [mkdir("..x"), { err: NOT_RELATIVE }],
    [write("a/../b"), { err: NOT_RELATIVE }],
    [read("..\\etc\\passwd"), { err: NOT_RELATIVE }],
    [read("a//b"), { err: SEGMENT }],
    [mkdir("./a"), { err: SEGMENT }],
    [write("a/"), { err: SEGMENT }],
    [read("sub/f.txt"), { ok: "inside" }],
    [read("in_link/f.txt"), { ok: "inside" }],
    [read("sub/missing.txt"), { ok: null }],
    [read("sub"), { ok: null }],
    [isDir("in_link"), { ok: true }],
    // Out of the data folder through a link: refused for every operation.
    [read("out/secret.txt"), { err: ESCAPES }],
    [read("rel_out/secret.txt"), { err: ESCAPES }],
    [write("out/new.txt"), { err: ESCAPES }],
    [mkdir("out/made"), { err: ESCAPES }],
    [list("out"), { err: ESCAPES }],
    [exists("out/secret.txt"), { err: ESCAPES }],
    [write("dangling_out"), { err: ESCAPES }],
    [read("dangling_out"), { err: ESCAPES }],
    // A dangling link inside does not exist yet; writing through it creates its target.
    [exists("dangling_in"), { ok: false }],
    [write("dangling_in"), { ok: null }],
    [read("sub/later.txt"), { ok: "written" }],
    // On this platform a backslash belongs to the name.
    [write("a\\b"), { ok: null }],
    [write("deep/er/still/f.json"), { ok: null }],
    [mkdir("team-vault/reference"), { ok: null }],
    [list("sub"), { ok: ["f.txt", "later.txt"] }],
  ];
  for (const [[cmd, args], expected] of cases) {
    assert.deepEqual(await driver.invoke(cmd, args), expected, `${cmd} ${JSON.stringify(args)}`);
  }
  assert.equal(fs.readFileSync(path.join(outside, "secret.txt"), "utf8"), "outside secret");
  assert.deepEqual(fs.readdirSync(outside), ["secret.txt"]);
  assert.equal(fs.readFileSync(path.join(root, "a\\b"), "utf8"), "written");
  assert.equal(fs.readFileSync(path.join(root, "deep", "er", "still", "f.json"), "utf8"), "written");
  assert.ok(fs.statSync(path.join(root, "team-vault", "reference")).isDirectory());
  const names = await ok("desktop_vault_list_names", { relDir: "" });
  for (const n of ["a\\b", "deep", "dangling_out", "out", "sub", "team-vault"]) assert.ok(names.includes(n), n);
  assert.deepEqual(names, [...names].sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y))));
});

test("a skill draft and a published copy round-trip through their files", async () => {
  const record = { title: "Weekly: review", description: "Checks the week.", stepsText: " one \n\n two\n", updatedAt: 1700000000123 };
  assert.equal(await ok("desktop_load_skill_draft", { draftKey: "new" }), null);
  assert.equal(await ok("desktop_save_skill_draft", { record }), null);
  const file = path.join(root, "skills", "drafts", "new.skill.md");
  assert.match(fs.readFileSync(file, "utf8"), /^---\nvelmora_skill_draft: 1\ntitle: 'Weekly: review'\n/);
  assert.deepEqual(await ok("desktop_load_skill_draft", { draftKey: " " }), { ...record, stepsText: "one\ntwo" });

  const skill = { id: " hub-7 ", title: "Hub", description: "", steps: ["a"], semver: "1.0.0" };
  assert.equal(await ok("desktop_save_skill_published_cache", { skill }), null);
  assert.ok(fs.existsSync(path.join(root, "skills", "published", "hub-7.skill.md")));
  assert.deepEqual(await driver.invoke("desktop_save_skill_draft", { record: { ...record, publishedSkillId: "../x" } }), {
    err: "skill key must not contain path separators or '..'",
  });
  assert.equal(await ok("desktop_clear_skill_draft", { draftKey: "new" }), null);
  assert.equal(fs.existsSync(file), false);
  assert.equal(await ok("desktop_load_skill_draft", { draftKey: "new" }), null);
});

// Runs the drag tool; resolves with its report.
function dragFiles(x, y, files) {
  return new Promise((resolve, reject) => {
    const child = spawn("/usr/bin/python3", [path.join(here, "lib", "drag_source.py"), String(x), String(y), ...files], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("exit", (code) => resolve({ code, out: out.trim(), err }));
  });
}

test("files dropped on the window are read back; a path that was never dropped is refused", async () => {
  const dir = path.join(home, "to-drop");
  fs.mkdirSync(path.join(dir, "a folder"), { recursive: true });
  fs.writeFileSync(path.join(dir, "notes one.md"), "# dropped notes\n");
  fs.writeFileSync(path.join(dir, "Chart.PNG"), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x00, 0xff]));
  fs.writeFileSync(path.join(dir, "private.txt"), "never dropped");
  const dropped = [path.join(dir, "notes one.md"), path.join(dir, "a folder"), path.join(dir, "Chart.PNG")];

  // The page listens to the window's drop event and reads what was dropped, as the composer does.
  await driver.executeAsync(
    `const done = arguments[0];
     const I = window.__VELMORA_INTERNALS__;
     window.__drops = [];
     window.__dragEvents = [];
     const listen = (event, fn) => I.invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: I.transformCallback(fn) });
     Promise.all([
       listen("velmora://drag-enter", () => window.__dragEvents.push("enter")),
       listen("velmora://drag-drop", (e) => {
         window.__dragEvents.push("drop");
         I.invoke("desktop_vault_picks_from_paths", { paths: e.payload.paths }).then(
           (picks) => window.__drops.push({ paths: e.payload.paths, picks }),
           (err) => window.__drops.push({ paths: e.payload.paths, err: String(err) }));
       }),
     ]).then(() => done(true), (e) => done(String(e)));`,
  );

  const rect = await driver.windowRect();
  const target = { x: Math.round(rect.x + rect.width / 2), y: Math.round(rect.y + rect.height / 2) };
  const drag = await dragFiles(target.x, target.y, dropped);
  assert.equal(drag.code, 0, `drag tool: ${drag.out} ${drag.err}`);

  const drops = await driver.waitFor(async () => {
    const d = await driver.execute("return window.__drops");
    return d.length > 0 ? d : null;
  });
  assert.equal(drops.length, 1);
  assert.deepEqual(drops[0].paths, dropped);
  // The folder is skipped; the two files come back whole, in drop order.
  assert.deepEqual(drops[0].picks, [
    { fileName: "notes one.md", bytesBase64: Buffer.from("# dropped notes\n").toString("base64"), declaredMime: "text/markdown" },
    { fileName: "Chart.PNG", bytesBase64: "iVBORwD/", declaredMime: "image/png" },
  ]);
  assert.deepEqual(await driver.execute("return window.__dragEvents"), ["enter", "drop"]);

  // What was dropped can be read again; a path never dropped cannot, not even when the page
  // fakes a drop event of its own.
  assert.equal((await ok("desktop_vault_picks_from_paths", { paths: [` ${dropped[0]}\n`] })).length, 1);
  const privatePath = path.join(dir, "private.txt");
  assert.deepEqual(await ok("desktop_vault_picks_from_paths", { paths: [privatePath, "", "  "] }), []);
  await ok("plugin:event|emit", { event: "velmora://drag-drop", payload: { paths: [privatePath] } });
  await driver.waitFor(async () => (await driver.execute("return window.__drops")).length === 2);
  assert.deepEqual((await driver.execute("return window.__drops"))[1], { paths: [privatePath], picks: [] });
});

// Runs the typing tool against the file dialog; resolves with its exit status.
function typeIntoDialog(text) {
  return new Promise((resolve, reject) => {
    const child = spawn("/usr/bin/python3", [path.join(here, "lib", "type_into_window.py"), "Choose documents to attach", text], {
      stdio: "inherit",
    });
    child.on("error", reject);
    child.on("exit", resolve);
  });
}

test("files chosen in the real file dialog are read; a cancelled dialog gives none", async () => {
  const dir = path.join(home, "to-pick");
  fs.mkdirSync(dir);
  const file = path.join(dir, "Report_2.pdf");
  fs.writeFileSync(file, "%PDF-1.7 pick");

  const picking = driver.invoke("desktop_pick_vault_files", {});
  assert.equal(await typeIntoDialog(file), 0, "the dialog did not appear");
  assert.deepEqual(await picking, {
    ok: [{ fileName: "Report_2.pdf", bytesBase64: Buffer.from("%PDF-1.7 pick").toString("base64"), declaredMime: "application/pdf" }],
  });

  const cancelled = driver.invoke("desktop_pick_vault_files", {});
  assert.equal(await typeIntoDialog("--cancel"), 0, "the dialog did not appear");
  assert.deepEqual(await cancelled, { ok: [] });
});
