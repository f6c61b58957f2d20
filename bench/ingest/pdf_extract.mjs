// Drops a generated 100-page PDF on the program's window RUNS times and reads the page's own
// extraction time (the "vault:extract" measure), alternating with pdftotext on the same file, and
// follows the peak memory (VmHWM) of the page's WebKit web process. Checks that every extraction
// kept all the text, the same text each time, before it reports, with the text's digest (to
// compare builds) and the time from each extraction's start to the file staged. Then drops a 17 MB lossless six-page scan (the time to
// staged and the page's longest pause between two timer turns meanwhile) and each PDF bomb of
// the test fixtures (the in-page time to the refusal).
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { freshHome } from "../../tests/e2e/lib/webdriver.mjs";
import { startLocalChat } from "../../tests/e2e/lib/chat.mjs";
import { startFakeModelServer } from "../../tests/fakes/local-model-server.mjs";
import { BOMB_VARIANTS, bombPdf, scanPdf } from "../../tests/fixtures/pdf_fixtures.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const webRequire = createRequire(path.join(here, "..", "..", "web", "package.json"));
const { PDFDocument, StandardFonts } = webRequire("pdf-lib");
const RUNS = Number(process.env.RUNS ?? 7);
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

  const popplerMs = [];
  const pdftotext = () => {
    const t0 = process.hrtime.bigint();
    const r = spawnSync("pdftotext", ["-q", pdfPath, "-"], { encoding: "utf8", maxBuffer: 64 * 1024 * 1024 });
    popplerMs.push(Number(process.hrtime.bigint() - t0) / 1e6);
    const found = (r.stdout.match(/the quarterly ledger/g) ?? []).length;
    if (r.status !== 0 || found !== expectedLines) fail(`pdftotext gave ${found} of ${expectedLines} lines`);
  };

  driver = await startLocalChat(home, { baseUrl: ollama.url, model: "llama3.2:3b" });
  const programPid = driver.proc?.pid;
  const before = programPid ? webProcessStatus(programPid) : null;
  const pageMs = [];
  let peakKb = 0;
  // Each drop's own peak and the web process after it (where the memory stays between drops).
  const dropPeaks = [];
  const checkMs = [];
  const extractMs = async (file, timeout = 120000) => {
    // The moment the file's chip is staged, seen in the page as it happens.
    await driver.execute(
      `performance.clearMeasures("vault:extract"); performance.clearMeasures("vault:pdf-check");
       const chips = () => document.querySelectorAll('[data-testid="staged-attachment"]').length;
       const had = chips();
       window.__stagedAt = null;
       window.__stagedWatch?.disconnect();
       window.__stagedWatch = new MutationObserver(() => {
         if (window.__stagedAt === null && chips() > had) { window.__stagedAt = performance.now(); window.__stagedWatch.disconnect(); }
       });
       window.__stagedWatch.observe(document.body, { childList: true, subtree: true });
       return true;`,
    );
    await drop(driver, file);
    const mine = { peakKb: 0, afterKb: 0 };
    dropPeaks.push(mine);
    return driver.waitFor(async () => {
      const s = programPid ? webProcessStatus(programPid) : null;
      if (s) peakKb = Math.max(peakKb, s.rssKb);
      if (s) mine.peakKb = Math.max(mine.peakKb, s.rssKb);
      const m = await driver.execute(`return performance.getEntriesByName("vault:extract").map((e) => e.duration);`);
      if (m.length === 0) return null;
      const c = await driver.execute(`return performance.getEntriesByName("vault:pdf-check").map((e) => e.duration);`);
      checkMs.push(c[0] ?? 0);
      return m[0];
    }, timeout);
  };
  // From the start of each drop's extraction to its file staged (its embedded files, pictures and chunk index done).
  const stagedMs = [];
  const stagedCount = () => driver.execute(`return document.querySelectorAll('[data-testid="staged-attachment"]').length;`);
  // One extraction in the page, then one pdftotext, and so on.
  for (let i = 0; i < RUNS; i++) {
    pageMs.push(await extractMs(pdfPath));
    // The staged file's manifest kept every line.
    const preview = await driver.waitFor(async () => ((await stagedCount()) === i + 1 ? true : null), 60000).catch(async () => {
      const seen = await driver.execute(`return [document.querySelectorAll('[data-testid="staged-attachment"]').length, document.querySelector('[role="alertdialog"]')?.textContent ?? ""];`);
      throw new Error(`drop ${i + 1} was not staged in 60 s: ${seen[0]} files staged, alert ${JSON.stringify(seen[1])}`);
    });
    if (!preview) fail("the file was not staged");
    stagedMs.push(await driver.execute(`return window.__stagedAt - (performance.getEntriesByName("vault:extract")[0]?.startTime ?? NaN);`));
    const s = programPid ? webProcessStatus(programPid) : null;
    if (s) dropPeaks[i].peakKb = Math.max(dropPeaks[i].peakKb, s.rssKb);
    if (s) dropPeaks[i].afterKb = s.rssKb;
    pdftotext();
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
  // The text itself, the same for every drop (its digest, to compare builds).
  const digests = new Set();
  for (const f of chunksFiles) {
    const text = JSON.parse(fs.readFileSync(f, "utf8")).chunks.map((c) => c.text).join("");
    const found = (text.match(/the quarterly ledger/g) ?? []).length;
    if (found !== expectedLines) fail(`the page kept ${found} of ${expectedLines} lines`);
    digests.add(createHash("sha256").update(text).digest("hex").slice(0, 16));
  }
  if (digests.size !== 1) fail(`the drops kept ${digests.size} different texts`);
  if (chunksFiles.length !== RUNS) fail(`${chunksFiles.length} chunk indexes for ${RUNS} drops`);
  const after = programPid ? webProcessStatus(programPid) : null;
  // What the page holds once no file has come for a while (the PDF workers are ended after 10 s).
  await new Promise((r) => setTimeout(r, Number(process.env.IDLE_S ?? 12) * 1000));
  const idle = programPid ? webProcessStatus(programPid) : null;
  const page = median(pageMs);
  const poppler = median(popplerMs);
  if (process.exitCode) process.exit();
  console.log(`pdf text extraction, ${PAGES} pages (${expectedLines} lines), median of ${RUNS}:`);
  console.log(`  page (check and pdf.js in their workers): ${page.toFixed(1)} ms, the check alongside it ${median(checkMs.slice(0, RUNS)).toFixed(1)} ms`);
  console.log(`  pdftotext:                   ${poppler.toFixed(1)} ms (process start included, alternating with the page)`);
  console.log(`  ratio: ${(page / poppler).toFixed(2)}x (target: within 2.5x)`);
  console.log(`  from the extraction's start to the file staged: ${median(stagedMs).toFixed(1)} ms; the text kept, sha256 ${[...digests][0]}`);
  if (before && after) {
    console.log(`  web process memory: ${(before.rssKb / 1024).toFixed(0)} MB before, peak ${(Math.max(peakKb, after.hwmKb) / 1024).toFixed(0)} MB (VmHWM ${(after.hwmKb / 1024).toFixed(0)} MB), ${(after.rssKb / 1024).toFixed(0)} MB after`);
    if (idle) console.log(`  web process ${process.env.IDLE_S ?? 12} s after the last drop: ${(idle.rssKb / 1024).toFixed(0)} MB`);
    console.log(`  each drop, its time (ms), its peak / after it staged (MB): ${dropPeaks.slice(0, RUNS).map((d, i) => `${pageMs[i].toFixed(0)} ${(d.peakKb / 1024).toFixed(0)}/${(d.afterKb / 1024).toFixed(0)}`).join(", ")}`);
  } else console.log("  web process memory: not found");

  // SCAN=0 leaves out the scan and the bombs.
  if (process.env.SCAN !== "0") await scanAndBombs(extractMs, stagedCount, () => (programPid ? webProcessStatus(programPid) : null));
} finally {
  if (driver) await driver.quit();
  await ollama.close();
  fs.rmSync(home, { recursive: true, force: true });
}

async function scanAndBombs(extractMs, stagedCount, webProcess) {
  // A large lossless scan, with the page's longest pause between two timer turns while it is taken in.
  const scanPath = path.join(home, "scan-300dpi.pdf");
  fs.writeFileSync(scanPath, scanPdf());
  await driver.execute(
    `window.__gap = { last: performance.now(), max: 0 };
     window.__gapTimer = setInterval(() => { const t = performance.now(); window.__gap.max = Math.max(window.__gap.max, t - window.__gap.last); window.__gap.last = t; }, 10);
     return true;`,
  );
  // The web process's memory while the scan is taken in, every 20 ms.
  const atStart = webProcess();
  let scanPeakKb = atStart?.rssKb ?? 0;
  const sampler = atStart
    ? setInterval(() => {
        try {
          const kb = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${atStart.pid}/status`, "utf8"))?.[1] ?? 0);
          scanPeakKb = Math.max(scanPeakKb, kb);
        } catch {
          /* the process is gone */
        }
      }, 20)
    : null;
  const scanStarted = Date.now();
  const staged = await stagedCount();
  const scanExtract = await extractMs(scanPath);
  await driver.waitFor(async () => ((await stagedCount()) === staged + 1 ? true : null), 240000);
  const scanMs = Date.now() - scanStarted;
  if (sampler) clearInterval(sampler);
  const gap = await driver.execute(`clearInterval(window.__gapTimer); return window.__gap.max;`);
  console.log(`scan, six lossless 300-dpi pages (${(fs.statSync(scanPath).size / 1e6).toFixed(1)} MB): text extraction ${scanExtract.toFixed(0)} ms, staged with its page renders ${scanMs} ms from the drop; longest pause of the page ${gap.toFixed(0)} ms; web process ${((atStart?.rssKb ?? 0) / 1024).toFixed(0)} MB at the drop, peak ${(scanPeakKb / 1024).toFixed(0)} MB meanwhile`);

  // Each bomb: the page's time from the start of extraction to the refusal.
  const bombs = [];
  for (const variant of BOMB_VARIANTS) {
    const p = path.join(home, `bomb-${variant}.pdf`);
    fs.writeFileSync(p, bombPdf(variant));
    const ms = await extractMs(p, 60000);
    await driver.waitFor(async () => ((await driver.execute(`return document.querySelector('[role="alertdialog"]')?.textContent ?? "";`)).includes("decompression bomb") ? true : null), 60000);
    await driver.execute(`[...document.querySelectorAll('[role="alertdialog"] button')].find((x) => x.textContent.trim() === "OK")?.click(); return true;`);
    bombs.push(`${variant} ${ms.toFixed(0)} ms`);
  }
  console.log(`bombs (300 MiB of blanks in about 0.3 MB) refused after: ${bombs.join(", ")}`);
}
