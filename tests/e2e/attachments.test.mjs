// Attachments through the real program on the local route: a PDF and a DOCX dragged onto the
// window in a real X drag and drop are ingested into the chat's folder, staged on the composer,
// and sent; the fake Ollama server receives the exact "# Attached documents" block. Five pictures
// go out as four; Cancel on the vision question keeps them on the composer; a decompression bomb
// fails with a clear message, stages nothing and leaves nothing in the chat's folder, and so do PDF
// bombs however their filter is written, while a 17 MB lossless scan attaches with its six pages
// rendered; a PDF encrypted under an owner password only attaches with its text, while one that
// needs a password is refused; a scanned-looking PDF is stored with its first page rendered in the
// web view.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { freshHome } from "./lib/webdriver.mjs";
import { chatTranscripts, startLocalChat, typeAndSend, userTextSent } from "./lib/chat.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";
import { BOMB_VARIANTS, bombPdf, ENCRYPTED_TEXT, encryptedPdf, scanPdf } from "../fixtures/pdf_fixtures.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
// Fixtures are made here with the interface's own development packages.
const webRequire = createRequire(path.join(here, "..", "..", "web", "package.json"));
const { PDFDocument, StandardFonts } = webRequire("pdf-lib");
const { zipSync, strToU8 } = webRequire("fflate");

const VISION_MODEL = "llava:13b";
const TEXT_MODEL = "llama3.2:3b";
const TINY_PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==", "base64");
let driver;
let home;
let ollama;
let dropDir;

before(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama" });
  home = freshHome("attach");
  dropDir = path.join(home, "to-drop");
  fs.mkdirSync(dropDir);
  driver = await startLocalChat(home, { baseUrl: ollama.url, model: TEXT_MODEL });
});

after(async () => {
  if (driver) await driver.quit();
  if (ollama) await ollama.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

async function makePdf(lines, { scanMarker = false } = {}) {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  const page = doc.addPage([400, 500]);
  lines.forEach((line, i) => page.drawText(line, { x: 30, y: 460 - i * 16, size: 11, font }));
  // An image object early in the file makes it look scanned.
  if (scanMarker) doc.context.register(doc.context.flateStream(new Uint8Array(16), { Type: "XObject", Subtype: "Image", Width: 4, Height: 4, ColorSpace: "DeviceGray", BitsPerComponent: 8 }));
  return Buffer.from(await doc.save({ useObjectStreams: false }));
}

function makeDocx(paragraphs) {
  const body = paragraphs.map((p) => `<w:p><w:r><w:t>${p}</w:t></w:r></w:p>`).join("");
  return Buffer.from(
    zipSync({
      "[Content_Types].xml": strToU8("<Types/>"),
      "word/document.xml": strToU8(`<?xml version="1.0"?><w:document xmlns:w="w"><w:body>${body}</w:body></w:document>`),
    }),
  );
}

function writeDropFile(name, bytes) {
  const p = path.join(dropDir, name);
  fs.writeFileSync(p, bytes);
  return p;
}

function dragFiles(files) {
  return new Promise((resolve, reject) => {
    driver.windowRect().then((rect) => {
      const x = Math.round(rect.x + rect.width / 2);
      const y = Math.round(rect.y + rect.height / 2);
      const child = spawn("/usr/bin/python3", [path.join(here, "lib", "drag_source.py"), String(x), String(y), ...files], { stdio: ["ignore", "pipe", "pipe"] });
      let out = "";
      child.stdout.on("data", (d) => (out += d));
      child.on("error", reject);
      child.on("exit", (code) => (code === 0 ? resolve(out) : reject(new Error(`drag tool ${code}: ${out}`))));
    }, reject);
  });
}

const staged = () => driver.execute(`return [...document.querySelectorAll('[data-testid="staged-attachment"] .attachment-name')].map((e) => e.textContent);`);
const chatRequests = () => ollama.requests.filter((r) => r.path === "/api/chat" && r.body?.stream !== false);
const dialogTitle = () => driver.execute(`return document.querySelector('[role="alertdialog"] h2')?.textContent ?? null;`);
const clickDialogButton = (label) =>
  driver.execute(
    `const b = [...document.querySelectorAll('[role="alertdialog"] button')].find((x) => x.textContent.trim() === arguments[0]);
     if (b) b.click();
     return !!b;`,
    [label],
  );

/** Chooses the chat model in the model list, as a person does. */
async function chooseModel(model) {
  await driver.execute(
    `const s = document.querySelector('select[aria-label="Main chat model"]');
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(s, arguments[0]);
     s.dispatchEvent(new Event("change", { bubbles: true }));
     return true;`,
    [model],
  );
  await driver.waitFor(async () => (await driver.execute(`return document.querySelector('select[aria-label="Main chat model"]').value;`)) === model);
}

/** The one chat folder's attachments: the file id folders and what each holds. */
function attachmentTree() {
  const chats = chatTranscripts(home);
  const out = {};
  for (const c of chats) {
    const dir = path.join(path.dirname(c.path), "attachments");
    if (!fs.existsSync(dir)) continue;
    for (const id of fs.readdirSync(dir)) out[id] = fs.readdirSync(path.join(dir, id)).sort();
  }
  return out;
}

function readManifest(id) {
  const c = chatTranscripts(home).find((t) => fs.existsSync(path.join(path.dirname(t.path), "attachments", id)));
  return JSON.parse(fs.readFileSync(path.join(path.dirname(c.path), "attachments", id, "manifest.json"), "utf8"));
}

async function waitStaged(names, timeout = 30000) {
  let last;
  try {
    await driver.waitFor(async () => JSON.stringify((last = await staged())) === JSON.stringify(names), timeout);
  } catch (err) {
    const status = await driver.execute(`return document.body.innerText.slice(0, 2000);`).catch(() => "?");
    throw new Error(`staged ${JSON.stringify(last)}, wanted ${JSON.stringify(names)}; page: ${status}`, { cause: err });
  }
}

test("a dropped PDF and DOCX go to the model as the attached documents block", { timeout: 120000 }, async () => {
  // pdf.js and the check before it must run in workers of the page's own origin (the page's
  // policy allows no other).
  await driver.execute(
    `const Real = window.Worker;
     window.__workers = [];
     window.Worker = function (url, opts) {
       const w = new Real(url, opts);
       const rec = { url: String(url), error: false, answered: false };
       w.addEventListener("error", () => (rec.error = true));
       w.addEventListener("message", () => (rec.answered = true));
       window.__workers.push(rec);
       return w;
     };
     window.Worker.prototype = Real.prototype;
     return true;`,
  );
  const pdf = writeDropFile("Q3 report (final).pdf", await makePdf(["Quarterly revenue grew to 4.2 million.", "Costs stayed flat across the quarter."]));
  const docx = writeDropFile("résumé?.docx", makeDocx(["Ten years of shipping software.", "Led the billing team."]));
  await dragFiles([pdf, docx, writeDropFile("movie.mp4", Buffer.from("not a film"))]);
  await waitStaged(["Q3 report (final).pdf", "résumé?.docx"]);

  // The tree on disk: one folder per file with its bytes, manifest and chunk index.
  const tree = attachmentTree();
  assert.deepEqual(Object.values(tree), [
    ["chunks.json", "file.bytes.b64", "manifest.json"],
    ["chunks.json", "file.bytes.b64", "manifest.json"],
  ]);
  const workers = await driver.execute(`return window.__workers;`);
  assert.equal(workers.length, 2, JSON.stringify(workers));
  assert.match(workers[0].url, /^(velmora:\/\/localhost)?\/assets\/pdfCheck\.worker-[\w-]+\.js$/);
  assert.match(workers[1].url, /^\/assets\/pdf\.worker\.min-[\w-]+\.mjs$/);
  assert.deepEqual(workers.map((w) => [w.error, w.answered]), [[false, true], [false, true]]);
  const byName = Object.fromEntries(Object.keys(tree).map((id) => [readManifest(id).fileName, readManifest(id)]));
  const pdfManifest = byName["Q3 report (final).pdf"];
  const docxManifest = byName["résumé?.docx"];
  assert.equal(pdfManifest.blocks[0].text, "Quarterly revenue grew to 4.2 million. Costs stayed flat across the quarter.");

  const before = chatRequests().length;
  await typeAndSend(driver, "How did revenue change?");
  await driver.waitFor(async () => chatRequests().length > before, 30000);
  const sent = chatRequests().at(-1).body.messages.at(-1);
  const facts = (m) => `_fileId: ${m.fileId} · modality: ${m.modality} · quality: ${m.textQuality} · retrieval: ${m.defaultRetrieval}${m.warnings.length ? ` · warnings: ${m.warnings.slice(0, 3).join(", ")}` : ""}_`;
  const block = [
    "# Attached documents",
    "",
    "## Q3 report (final).pdf",
    "",
    facts(pdfManifest),
    "",
    "### Relevant excerpts",
    "",
    "Quarterly revenue grew to 4.2 million. Costs stayed flat across the quarter.",
    "",
    "## résumé?.docx",
    "",
    facts(docxManifest),
    "",
    "### Relevant excerpts",
    "",
    "Ten years of shipping software.\nLed the billing team.",
    "",
    "_Use the excerpts above as grounding for this turn. Cite the file name when relying on them._",
  ].join("\n");
  assert.equal(userTextSent(sent), `${block}\n\n---\n\nHow did revenue change?`);
  assert.equal(sent.images, undefined);
  assert.deepEqual(await staged(), []);
  await driver.waitFor(async () => !(await driver.execute(`return !!document.querySelector('button[aria-label="Stop generation"]');`)), 20000);
  // The stored message names its files.
  await driver.waitFor(async () => (await driver.execute(`return document.querySelectorAll('.msg-attachments .attachment-chip').length;`)) === 2);
});

test("five pictures go out as four; Cancel on the vision question keeps them on the composer", { timeout: 120000 }, async () => {
  await chooseModel(VISION_MODEL);
  const pngs = ["a", "b", "c", "d", "e"].map((n) => writeDropFile(`${n}.png`, TINY_PNG));
  await dragFiles(pngs);
  await waitStaged(["a.png", "b.png", "c.png", "d.png", "e.png"]);
  const before = chatRequests().length;
  await typeAndSend(driver, "What is in these pictures?");
  await driver.waitFor(async () => chatRequests().length > before, 30000);
  const sent = chatRequests().at(-1).body.messages.at(-1);
  assert.equal(sent.images.length, 4);
  assert.ok(sent.content.includes("_Raster image bytes are attached to this user message for the vision model._"));
  await driver.waitFor(async () => !(await driver.execute(`return !!document.querySelector('button[aria-label="Stop generation"]');`)), 20000);

  // A model that takes no pictures: the question, and Cancel.
  await chooseModel(TEXT_MODEL);
  await dragFiles([pngs[0]]);
  await waitStaged(["a.png"]);
  const count = chatRequests().length;
  await typeAndSend(driver, "Describe it");
  await driver.waitFor(async () => (await dialogTitle()) === "Velmora", 20000);
  assert.ok(await clickDialogButton("Cancel"));
  await waitStaged(["a.png"]);
  assert.equal(chatRequests().length, count);
  await driver.waitFor(async () =>
    (await driver.execute(`return [...document.querySelectorAll('[data-role="assistant"] .msg-bubble')].at(-1)?.textContent ?? "";`)).includes(
      "The reply was not sent. Your attachment is still on the composer",
    ),
  );
  await driver.execute(`document.querySelector('[data-testid="staged-attachment"] button')?.click(); return true;`);
  await waitStaged([]);
});

test("a 17 MB lossless scan attaches with its pages rendered; PDF bombs are refused however their filter is written", { timeout: 300000 }, async () => {
  const before = attachmentTree();
  // The page's longest pause between two timer turns while the scan is taken in (reported, not judged).
  await driver.execute(
    `window.__gap = { last: performance.now(), max: 0 };
     window.__gapTimer = setInterval(() => { const t = performance.now(); window.__gap.max = Math.max(window.__gap.max, t - window.__gap.last); window.__gap.last = t; }, 10);
     return true;`,
  );
  const started = Date.now();
  await dragFiles([writeDropFile("scan-300dpi.pdf", scanPdf())]);
  await waitStaged(["scan-300dpi.pdf"], 240000);
  const gap = await driver.execute(`clearInterval(window.__gapTimer); return window.__gap.max;`);
  console.log(`scan attached in ${Date.now() - started} ms; the page's longest pause ${gap.toFixed(0)} ms`);
  const [id] = Object.keys(attachmentTree()).filter((k) => !(k in before));
  assert.deepEqual(readManifest(id).blocks.map((b) => b.kind), ["scan", "scan", "scan", "scan", "scan", "scan"]);
  assert.deepEqual(attachmentTree()[id], ["chunks.json", "file.bytes.b64", "manifest.json", "vision"]);
  await driver.execute(`document.querySelector('[data-testid="staged-attachment"] button')?.click(); return true;`);
  await waitStaged([]);

  const kept = attachmentTree();
  for (const variant of BOMB_VARIANTS) {
    const file = writeDropFile(`bomb-${variant}.pdf`, bombPdf(variant));
    await driver.execute(`performance.clearMeasures("vault:extract"); return true;`);
    await dragFiles([file]);
    await driver.waitFor(async () => (await dialogTitle()) === "Could not attach document", 60000);
    const [ms] = await driver.execute(`return performance.getEntriesByName("vault:extract").map((e) => e.duration);`);
    console.log(`bomb (${variant}) refused in ${ms?.toFixed(0)} ms of extraction`);
    const text = await driver.execute(`return document.querySelector('[role="alertdialog"]')?.textContent ?? "";`);
    assert.match(text, /decompression bomb/, variant);
    assert.ok(await clickDialogButton("OK"));
    assert.deepEqual(await staged(), []);
  }
  assert.deepEqual(attachmentTree(), kept);
});

test("a PDF encrypted under an owner password only attaches with its text; one that needs a password is refused", { timeout: 120000 }, async () => {
  const before = new Set(Object.keys(attachmentTree()));
  await dragFiles([writeDropFile("locked.pdf", encryptedPdf("aes-256"))]);
  await waitStaged(["locked.pdf"]);
  const [id] = Object.keys(attachmentTree()).filter((k) => !before.has(k));
  assert.deepEqual(readManifest(id).blocks.map((b) => [b.kind, b.text]), [["text_extracted", ENCRYPTED_TEXT]]);
  await driver.execute(`document.querySelector('[data-testid="staged-attachment"] button')?.click(); return true;`);
  await waitStaged([]);

  const kept = attachmentTree();
  await dragFiles([writeDropFile("needs-password.pdf", encryptedPdf("rc4-128", { userPassword: "secret" }))]);
  await driver.waitFor(async () => (await dialogTitle()) === "Could not attach document", 60000);
  const text = await driver.execute(`return document.querySelector('[role="alertdialog"]')?.textContent ?? "";`);
  assert.match(text, /This PDF is encrypted/);
  assert.ok(await clickDialogButton("OK"));
  assert.deepEqual(await staged(), []);
  assert.deepEqual(attachmentTree(), kept);
});

test("a scanned-looking PDF is stored with its first page rendered", { timeout: 120000 }, async () => {
  const before = new Set(Object.keys(attachmentTree()));
  await dragFiles([writeDropFile("scan.pdf", await makePdf(["Title"], { scanMarker: true }))]);
  await waitStaged(["scan.pdf"]);
  const [id] = Object.keys(attachmentTree()).filter((k) => !before.has(k));
  assert.deepEqual(attachmentTree()[id], ["chunks.json", "file.bytes.b64", "manifest.json", "vision"]);
  const folder = path.dirname(chatTranscripts(home).find((t) => fs.existsSync(path.join(path.dirname(t.path), "attachments", id))).path);
  assert.deepEqual(fs.readdirSync(path.join(folder, "attachments", id, "vision")), [`${id}_p1.bytes.b64`]);
  const png = Buffer.from(fs.readFileSync(path.join(folder, "attachments", id, "vision", `${id}_p1.bytes.b64`), "utf8"), "base64");
  assert.deepEqual([...png.subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
  assert.equal(png.readUInt32BE(16), 600); // 400 points at scale 1.5
  assert.equal(readManifest(id).tierReached, "V");
  await driver.execute(`document.querySelector('[data-testid="staged-attachment"] button')?.click(); return true;`);
  await waitStaged([]);
});

test("a decompression bomb fails with a clear message and leaves nothing behind", { timeout: 120000 }, async () => {
  const before = attachmentTree();
  const bomb = writeDropFile("bomb.docx", Buffer.from(zipSync({ "word/document.xml": new Uint8Array(130 * 1024 * 1024) }, { level: 9 })));
  await dragFiles([bomb]);
  await driver.waitFor(async () => (await dialogTitle()) === "Could not attach document", 60000);
  const text = await driver.execute(`return document.querySelector('[role="alertdialog"]')?.textContent ?? "";`);
  assert.match(text, /decompression bomb/);
  assert.ok(await clickDialogButton("OK"));
  assert.deepEqual(await staged(), []);
  assert.deepEqual(attachmentTree(), before);
  // The page is alive: a message still goes out.
  const count = chatRequests().length;
  await typeAndSend(driver, "still there?");
  await driver.waitFor(async () => chatRequests().length > count, 20000);
});
