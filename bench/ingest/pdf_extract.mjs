// Drops a generated 100-page PDF on the program's window RUNS times and reads the page's own
// extraction time (the "vault:extract" measure), runs pdftotext on the same file as often, and
// follows the peak memory (VmHWM) of the page's WebKit web process. Checks that every extraction
// kept all the text before it reports.
import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { freshHome } from "../../tests/e2e/lib/webdriver.mjs";
import { startLocalChat } from "../../tests/e2e/lib/chat.mjs";
import { startFakeModelServer } from "../../tests/fakes/local-model-server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const webRequire = createRequire(path.join(here, "..", "..", "web", "package.json"));
const { PDFDocument, StandardFonts } = webRequire("pdf-lib");
const RUNS = Number(process.env.RUNS ?? 5);
const PAGES = 100;
const LINES = 40;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fail = (msg) => {
  console.error(`error: ${msg}`);
  process.exitCode = 1;
};

async function makePdf() {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  for (let p = 1; p <= PAGES; p++) {
    const page = doc.addPage([595, 842]);
    for (let l = 0; l < LINES; l++) page.drawText(`Page ${p} line ${l}: the quarterly ledger lists revenue, costs and margins.`, { x: 40, y: 800 - l * 19, size: 10, font });
  }
  return Buffer.from(await doc.save());
}

/** The web process of the program (a child of the program or of its children) and its memory. */
function webProcessStatus(rootPid) {
  const children = (pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number);
    } catch {
      return [];
    }
  };
  const queue = [rootPid];
  while (queue.length) {
    const pid = queue.shift();
    let comm = "";
    try {
      comm = fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    } catch {
      continue;
    }
    if (comm.startsWith("WebKitWebProces")) {
      const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
      const kb = (k) => Number(new RegExp(`${k}:\\s+(\\d+)`).exec(status)?.[1] ?? 0);
      return { pid, rssKb: kb("VmRSS"), hwmKb: kb("VmHWM") };
    }
    queue.push(...children(pid));
  }
  return null;
}

function drop(driver, file) {
  return driver.windowRect().then(
    (rect) =>
      new Promise((resolve, reject) => {
        const child = spawn("/usr/bin/python3", [path.join(here, "..", "..", "tests", "e2e", "lib", "drag_source.py"), String(Math.round(rect.x + rect.width / 2)), String(Math.round(rect.y + rect.height / 2)), file], { stdio: "ignore" });
        child.on("error", reject);
        child.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`drag tool ended with ${code}`))));
      }),
  );
}

const ollama = await startFakeModelServer({ flavor: "ollama" });
const home = freshHome("bench-ingest");
let driver;
try {
  const pdfPath = path.join(home, "ledger-100-pages.pdf");
  fs.writeFileSync(pdfPath, await makePdf());
  const expectedLines = PAGES * LINES;

  // pdftotext on the same file.
  const popplerMs = [];
  for (let i = 0; i < RUNS; i++) {
    const t0 = process.hrtime.bigint();
    const r = spawnSync("pdftotext", ["-q", pdfPath, "-"], { encoding: "utf8", maxBuffer: 64 * 1024 * 1024 });
    popplerMs.push(Number(process.hrtime.bigint() - t0) / 1e6);
    const found = (r.stdout.match(/the quarterly ledger/g) ?? []).length;
    if (r.status !== 0 || found !== expectedLines) fail(`pdftotext gave ${found} of ${expectedLines} lines`);
  }

  driver = await startLocalChat(home, { baseUrl: ollama.url, model: "llama3.2:3b" });
  const programPid = driver.proc?.pid;
  const before = programPid ? webProcessStatus(programPid) : null;
  const pageMs = [];
  let peakKb = 0;
  for (let i = 0; i < RUNS; i++) {
    await driver.execute(`performance.clearMeasures("vault:extract"); return true;`);
    await drop(driver, pdfPath);
    const ms = await driver.waitFor(async () => {
      const s = programPid ? webProcessStatus(programPid) : null;
      if (s) peakKb = Math.max(peakKb, s.rssKb);
      const m = await driver.execute(`return performance.getEntriesByName("vault:extract").map((e) => e.duration);`);
      return m.length > 0 ? m[0] : null;
    }, 120000);
    pageMs.push(ms);
    // The staged file's manifest kept every line.
    const preview = await driver.waitFor(async () => {
      const staged = await driver.execute(`return document.querySelectorAll('[data-testid="staged-attachment"]').length;`);
      return staged === i + 1 ? true : null;
    }, 60000);
    if (!preview) fail("the file was not staged");
  }
  // The stored chunk index holds all the text of the last extraction.
  const chunksFiles = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name === "chunks.json") chunksFiles.push(p);
    }
  };
  walk(path.join(home, "Velmora"));
  for (const f of chunksFiles) {
    const text = JSON.parse(fs.readFileSync(f, "utf8")).chunks.map((c) => c.text).join("");
    const found = (text.match(/the quarterly ledger/g) ?? []).length;
    if (found !== expectedLines) fail(`the page kept ${found} of ${expectedLines} lines`);
  }
  if (chunksFiles.length !== RUNS) fail(`${chunksFiles.length} chunk indexes for ${RUNS} drops`);
  const after = programPid ? webProcessStatus(programPid) : null;
  const page = median(pageMs);
  const poppler = median(popplerMs);
  if (process.exitCode) process.exit();
  console.log(`pdf text extraction, ${PAGES} pages (${expectedLines} lines), median of ${RUNS}:`);
  console.log(`  page (pdf.js in its worker): ${page.toFixed(1)} ms`);
  console.log(`  pdftotext:                   ${poppler.toFixed(1)} ms (process start included)`);
  console.log(`  ratio: ${(page / poppler).toFixed(2)}x (target: within 3x)`);
  if (before && after) {
    console.log(`  web process memory: ${(before.rssKb / 1024).toFixed(0)} MB before, peak ${(Math.max(peakKb, after.hwmKb) / 1024).toFixed(0)} MB (VmHWM ${(after.hwmKb / 1024).toFixed(0)} MB), ${(after.rssKb / 1024).toFixed(0)} MB after`);
  } else console.log("  web process memory: not found");
} finally {
  if (driver) await driver.quit();
  await ollama.close();
  fs.rmSync(home, { recursive: true, force: true });
}
