import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { strToU8, zlibSync } from "fflate";
import { BOMB_VARIANTS, bombPdf, ENCRYPTED_TEXT, ENCRYPTION_SCHEMES, encryptedPdf, scanPdf } from "../../../tests/fixtures/pdf_fixtures.mjs";
import { makeDocx, makePdf, pictureRun, runText, TINY_PNG, usePdfjsForNode } from "../test/vaultFixtures";
import { extractDocument, ingestPdfEmbeddedFiles, materializeVisionAssets, setPdfWorkersIdleMs, withPdfWorkers } from "./extractor";
import { DecompressionBudget, DecompressionLimitError } from "./inflate";
import { openPdf, PDF_STEP_SECONDS, pdfjsText, pdfjsWorkerRunning, releasePdfjsWorker, setPdfjsLoader, withinTime, yieldToEventLoop, type PdfjsModule } from "./pdfjs";
import { FileRefusedError } from "./refusal";
import { scoreTextConfidence, sniffFile } from "./sniff";

beforeAll(() => usePdfjsForNode());

const FID = "11111111-2222-4333-8444-555555555555";
const extract = (fileName: string, bytes: Uint8Array, declaredMime: string | null = null, budget?: DecompressionBudget) =>
  extractDocument({ fileId: FID, fileName, bytes, declaredMime, ...(budget ? { budget } : {}) });

describe("text confidence", () => {
  it.each([
    ["", 0, ["empty_extract"]],
    ["=".repeat(40), 0.15, ["low_alphanumeric_ratio", "repeated_characters"]],
    ["Title", 0.95, []],
    ["abc (cid:12) def", 0.5 + 0.45 * (11 / 16) - 0.35, ["cid_placeholders"]],
    ["x".repeat(200), 0.5 + 0.45 - 0.15 + 0.1, ["repeated_characters"]],
    ["Hello world", 0.5 + 0.45 * (10 / 11), []],
    ["\u00dcn\u00efc\u00f8d\u00e9 123 \u2014 ok", 0.5 + 0.45 * (12 / 16), []],
    // Four letters outside the Basic Multilingual Plane: eight code units, four letters.
    ["\u{1d400}\u{1d401}\u{1d402}\u{1d403}--------", 0.5 + 0.45 * (4 / 16) - 0.25, ["low_alphanumeric_ratio"]],
  ])("%j scores %f", (text, score, warnings) => {
    const r = scoreTextConfidence(text);
    expect(r.score).toBeCloseTo(score, 6);
    expect(r.warnings).toEqual(warnings);
  });
});

describe("sniffing", () => {
  it.each([
    ["a.png", TINY_PNG, null, "image", "image/png", []],
    ["notes.md", strToU8("[not json"), "text/markdown", "structured", "application/json", ["mime_sniff_declared_mismatch"]],
    ["data.csv", strToU8("a,b\n1,2"), null, "structured", "application/octet-stream", []],
    ["run.exe", strToU8("MZ...."), null, "unknown", "application/octet-stream", []],
    ["report.pdf", strToU8("not really"), null, "document", "application/octet-stream", []],
  ])("%s", (name, bytes, declared, modality, mime, warnings) => {
    const s = sniffFile(bytes, name, declared);
    expect([s.modality, s.mimeReconciled, s.warnings]).toEqual([modality, mime, warnings]);
  });
});

describe("document extraction", () => {
  it("a text with a NUL character is a vision-only scan block", async () => {
    const { manifest, extractedText } = await extract("notes.txt", strToU8("hello\u0000world"));
    expect(extractedText).toBe("");
    expect(manifest.blocks).toEqual([{ blockId: "txt-0", kind: "scan", text: "", textConfidence: 0, visionAssetId: "txt-0", chunkIds: [] }]);
    expect([manifest.tierReached, manifest.defaultRetrieval, manifest.textQuality]).toEqual(["V", "vision", "low"]);
    expect(manifest.warnings).toContain("text_native_decode_failed");
  });

  it("a markdown file that starts with [ is structured, fails to parse and keeps its text", async () => {
    const { manifest } = await extract("list.md", strToU8("[x] buy milk and bread for the week ahead"), "text/markdown");
    expect(manifest.modality).toBe("structured");
    expect(manifest.warnings).toEqual(expect.arrayContaining(["mime_sniff_declared_mismatch", "structured_parse_failed"]));
    expect(manifest.blocks[0]!.text).toBe("[x] buy milk and bread for the week ahead");
  });

  it("a parsed JSON file is indexed on its raised confidence", async () => {
    const { manifest } = await extract("data.json", strToU8('{"a":[1,2,3],"b":"{}{}{}{}"}'));
    expect(manifest.blocks[0]!.textConfidence).toBe(0.9);
    expect(manifest.blocks[0]!.chunkIds).toEqual(["struct-0-c0"]);
    expect(manifest.defaultRetrieval).toBe("text");
  });

  it("keeps the blanks between Latin words of a PDF", async () => {
    const { manifest, extractedText } = await extract("hello.pdf", await makePdf(["Hello world\nsecond line of the page"]));
    expect(extractedText).toBe("Hello world second line of the page");
    expect(manifest.warnings).toContain("pdf_text_pdfjs");
    expect(manifest.blocks[0]).toMatchObject({ blockId: "pdf-0", kind: "text_extracted", chunkIds: ["pdf-0-c0"] });
  });

  it("a multi-page PDF with poor text becomes one scan block per page", async () => {
    const junk = "a - - - . . . ; ; ; : : : , , , / / / | | |";
    const { manifest } = await extract("poor.pdf", await makePdf([junk, junk, junk]));
    expect(manifest.blocks.map((b) => [b.blockId, b.kind, b.visionAssetId, b.page])).toEqual([
      ["pdf-0", "scan", `${FID}:p1`, 1],
      ["pdf-1", "scan", `${FID}:p2`, 2],
      ["pdf-2", "scan", `${FID}:p3`, 3],
    ]);
    expect(manifest.tierReached).toBe("V");
    expect(manifest.warnings).toContain("pdf_per_page_vision_heuristic");
  });

  it("a PDF marked as a scan whose only text is a title is one capped scan block", async () => {
    const { manifest } = await extract("Q3 report (final).pdf", await makePdf(["Title"], { scanMarker: true }));
    expect(manifest.blocks).toHaveLength(1);
    expect(manifest.blocks[0]).toMatchObject({ blockId: "pdf-0", kind: "scan", textConfidence: 0.3, visionAssetId: `${FID}:p1` });
    expect(manifest.warnings).toContain("pdf_likely_scan");
  });

  it("numbers two pictures of one paragraph and moves pictures after a rendered page break to page 2", async () => {
    const docx = makeDocx(
      [
        runText("Intro text") + pictureRun("rId1", "A chart", "Sales") + pictureRun("rId2"),
        `<w:r><w:lastRenderedPageBreak/></w:r>${runText("Next page")}${pictureRun("rId3")}`,
      ],
      [
        { rid: "rId1", media: "media/one.png", bytes: TINY_PNG },
        { rid: "rId2", media: "media/two.png", bytes: TINY_PNG },
        { rid: "rId3", media: "media/three.jpg", bytes: TINY_PNG },
      ],
    );
    const { manifest, visionAssets, extractedText } = await extract("report.docx", docx);
    expect(extractedText).toBe("Intro text\nNext page");
    const pics = manifest.blocks.filter((b) => b.kind === "image");
    expect(pics.map((b) => [b.blockId, b.page, b.visionMeta?.pictureIndex, b.visionMeta?.label, b.visionMeta?.altText, b.visionMeta?.anchorText])).toEqual([
      ["docximg-1", 1, 1, "Sales", "A chart", "Intro text"],
      ["docximg-2", 1, 2, "Sales", "A chart", "Intro text"],
      ["docximg-3", 2, 3, undefined, undefined, "Next page"],
    ]);
    expect(visionAssets?.map((a) => [a.assetId, a.meta.mime])).toEqual([
      [`${FID}:img1`, "image/png"],
      [`${FID}:img2`, "image/png"],
      [`${FID}:img3`, "image/jpeg"],
    ]);
  });

  it("a decompression bomb in a DOCX ends with a clear error", async () => {
    const err = await extract("report.docx", makeDocx([runText("a".repeat(8 * 1024 * 1024))]), null, new DecompressionBudget(1024 * 1024)).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(DecompressionLimitError);
    expect(String((err as Error).message)).toMatch(/decompression bomb/);
  });

  it.each(BOMB_VARIANTS)("a PDF bomb whose filter is written %s is refused, whatever pdf.js read of it meanwhile dropped", async (variant) => {
    const err = await extract("bomb.pdf", bombPdf(variant, 24 * 1024 * 1024)).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(FileRefusedError);
    expect([(err as FileRefusedError).kind, (err as Error).message]).toEqual(["bomb_ratio", expect.stringMatching(/decompression bomb/)]);
  });

  it.each([
    ...ENCRYPTION_SCHEMES.map((scheme) => [scheme, scheme, {}] as const),
    ["aes-128, its content behind the /Identity crypt filter", "aes-128", { content: "crypt-identity" }] as const,
    ["aes-128, its metadata in the clear", "aes-128", { clearMetadata: true }] as const,
  ])("a PDF encrypted with %s under an owner password only is checked and its text read by pdf.js", async (_what, scheme, options) => {
    const { extractedText, manifest } = await extract("locked.pdf", encryptedPdf(scheme, options));
    expect([extractedText, manifest.warnings.includes("pdf_text_pdfjs")]).toEqual([ENCRYPTED_TEXT, true]);
  });

  it("a six-page lossless 300-dpi scan (17 MB, 151 MB of pixels) is read as six scanned pages", { timeout: 60_000 }, async () => {
    const { manifest } = await extract("scan.pdf", scanPdf());
    expect(manifest.blocks.map((b) => [b.blockId, b.kind, b.visionAssetId])).toEqual([1, 2, 3, 4, 5, 6].map((p) => [`pdf-${p - 1}`, "scan", `${FID}:p${p}`]));
    expect(manifest.tierReached).toBe("V");
  });

  it("ingests an embedded PDF once; its repeat is skipped as a cycle", async () => {
    const inner = await makePdf(["Inner document text about invoices"]);
    const outer = await makePdf(["Outer"], { embed: [{ name: "inner.pdf", bytes: inner }, { name: "copy.pdf", bytes: inner }, { name: "tool.exe", bytes: strToU8("MZ") }] });
    const first = await extract("outer.pdf", outer);
    const { manifest } = await ingestPdfEmbeddedFiles({ fileId: FID, bytes: outer, manifest: first.manifest, visionAssets: [] });
    const child = manifest.blocks.filter((b) => b.blockId.startsWith("child-"));
    expect(child.map((b) => b.text)).toEqual(["Inner document text about invoices"]);
    expect(manifest.warnings).toEqual(expect.arrayContaining(["pdf_embed_cycle_skipped:copy.pdf", "pdf_embedded_file:tool.exe", "child:pdf_text_pdfjs"]));
    expect(manifest.warnings.find((w) => w.startsWith("pdf_embedded_files:"))).toBeDefined();
  });

  it("numbers each embedded file that passes the checks, a file neither picture nor document included", async () => {
    const outer = await makePdf(["Outer"], { embed: [{ name: "notes.exe", bytes: strToU8("MZ") }, { name: "chart.png", bytes: TINY_PNG }] });
    const first = await extract("outer.pdf", outer);
    const { manifest, visionAssets } = await ingestPdfEmbeddedFiles({ fileId: FID, bytes: outer, manifest: first.manifest, visionAssets: [] });
    const picture = manifest.blocks.find((b) => b.text === "chart.png");
    expect(picture).toMatchObject({ blockId: "pdfef-2", visionAssetId: `${FID}:emb0_2`, visionMeta: { pictureIndex: 2, source: "pdf_embed" } });
    expect(visionAssets.map((a) => a.assetId)).toContain(`${FID}:emb0_2`);
    expect(manifest.warnings).toContain("pdf_embedded_file:notes.exe");
  });
});

// A PDF without a page tree (pdf.js gives up on it) whose one content stream is compressed and
// shows text in each string form: literals with escapes and joined lines, hex strings with and
// without spaces, arrays of both (a "]" inside their literals too), with and without a space
// before the operator; an array whose hex string is broken by a "]" shows nothing.
function plainReaderPdf(): Uint8Array {
  const content = "BT (ab\\) c\\\nd) Tj (x)Tj <48 69> Tj <4A>Tj [(e\\)f) -20 <4B 4C> (g\\\nh) (i]j) (k\\)l]m) (n\\\no]p)] TJ [(k)]TJ [<]> (broken)] TJ ET";
  const head = strToU8("%PDF-1.4\n1 0 obj << /Filter /FlateDecode >> stream\n");
  const body = zlibSync(strToU8(content));
  const tail = strToU8("\nendstream endobj\n%%EOF\n");
  const out = new Uint8Array(head.length + body.length + tail.length);
  out.set(head);
  out.set(body, head.length);
  out.set(tail, head.length + body.length);
  return out;
}

describe("the decompressor, loaded with the first file", () => {
  const docx = () => makeDocx([runText("Quarterly figures") + pictureRun("rId1")], [{ rid: "rId1", media: "media/one.png", bytes: TINY_PNG }]);
  // A fresh module graph: nothing has loaded the decoder yet, as at the page's start.
  const fresh = async () => {
    vi.resetModules();
    return import("./extractor");
  };

  it.each([
    ["the text of a DOCX", async (x: typeof import("./extractor")) => (await x.extractDocument({ fileId: FID, fileName: "a.docx", bytes: docx(), declaredMime: null })).extractedText, "Quarterly figures"],
    [
      "the pictures of a DOCX",
      async (x: typeof import("./extractor")) => {
        const { manifest } = await extract("a.docx", docx());
        return (await x.materializeVisionAssets({ fileId: FID, fileName: "a.docx", bytes: docx(), manifest })).length;
      },
      1,
    ],
    [
      "the compressed text of a PDF only the plain reader reads",
      async (x: typeof import("./extractor")) => {
        (await import("./pdfjs")).setPdfjsLoader(async () => {
          throw new Error("pdf.js is not available");
        });
        return (await x.extractDocument({ fileId: FID, fileName: "a.pdf", bytes: plainReaderPdf(), declaredMime: null })).extractedText;
      },
      "ab) cd x Hi J e)f KL gh i]j k)l]m no]p k",
    ],
  ] as const)("%s is read by an extraction that is the page's first", async (_name, run, expected) => {
    expect(await run(await fresh())).toBe(expected);
  });
});

describe("pictures drawn on a PDF's pages", () => {
  it.each([
    ["a file of text only is not opened for them", false, 0],
    ["a file that holds a picture stream has its pages read for them", true, 1],
  ])("%s", async (_what, withPicture, openings) => {
    const pdf = await makePdf(["Body text"], { scanMarker: withPicture });
    const out = await extract("a.pdf", pdf);
    let opened = 0;
    const real = (await import("pdfjs-dist/legacy/build/pdf.mjs")) as unknown as PdfjsModule;
    setPdfjsLoader(async () => ({ ...real, getDocument: (src: Parameters<PdfjsModule["getDocument"]>[0]) => (opened++, real.getDocument(src)) }) as PdfjsModule);
    try {
      const assets = await materializeVisionAssets({ fileId: FID, fileName: "a.pdf", bytes: pdf, manifest: out.manifest, ...(out.pdfPictures !== undefined ? { pdfPictures: out.pdfPictures } : {}) });
      expect([out.pdfPictures, opened, assets]).toEqual([withPicture ? 1 : 0, openings, []]);
    } finally {
      usePdfjsForNode();
    }
  });
});

describe("picture bombs on attaching", () => {
  const header = (width: number, height: number) => {
    const b = new Uint8Array(TINY_PNG);
    new DataView(b.buffer).setUint32(16, width);
    new DataView(b.buffer).setUint32(20, height);
    return b;
  };
  it("a picture whose header names more than 25 megapixels is refused with its size; one at the budget is taken", async () => {
    const err = await extract("huge.png", header(20000, 20000), "image/png").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(FileRefusedError);
    expect([(err as FileRefusedError).kind, (err as FileRefusedError).textKey, (err as FileRefusedError).textValues]).toEqual([
      "picture_pixels",
      "alert.attachPicturePixelsBody",
      { width: 20000, height: 20000, megapixels: 25 },
    ]);
    await expect(extract("tall.png", header(5000, 5001), "image/png")).rejects.toBeInstanceOf(FileRefusedError);
    const atBudget = await extract("square.png", header(5000, 5000), "image/png");
    expect(atBudget.manifest.blocks.map((b) => b.kind)).toEqual(["image"]);
  });
});

describe("pdf.js's worker between files", () => {
  const textOf = (out: Awaited<ReturnType<typeof extract>>) => out.manifest.blocks.map((b) => b.text).join(" ");
  // The workers' idle time at nothing: they are ended in the next timer turn after the last file.
  const nextTurn = () => new Promise((r) => setTimeout(r, 1));
  beforeEach(() => setPdfWorkersIdleMs(0));

  it("stays up while any intake runs and is ended after the last one", async () => {
    const [a, b] = await Promise.all([makePdf(["First file"]), makePdf(["Second file"])]);
    let finish!: () => void;
    const held = new Promise<void>((r) => (finish = r));
    const first = withPdfWorkers(async () => {
      const out = await extract("a.pdf", a);
      await held;
      return out;
    });
    const second = await withPdfWorkers(() => extract("b.pdf", b));
    await nextTurn();
    expect([textOf(second), pdfjsWorkerRunning()]).toEqual(["Second file", true]);
    finish();
    const firstText = textOf(await first);
    await nextTurn();
    expect([firstText, pdfjsWorkerRunning()]).toEqual(["First file", false]);
  });

  it("is ended after an intake that failed", async () => {
    const pdf = await makePdf(["Body text"]);
    const failed = withPdfWorkers(async () => {
      await extract("a.pdf", pdf);
      throw new Error("the store failed");
    });
    await expect(failed).rejects.toThrow("the store failed");
    await nextTurn();
    expect(pdfjsWorkerRunning()).toBe(false);
  });

  it("is ended once no file has come for the idle time, counted from the last file", async () => {
    await (await openPdf(await makePdf(["Body text"]))).close();
    vi.useFakeTimers();
    try {
      setPdfWorkersIdleMs(1000);
      await withPdfWorkers(async () => undefined);
      vi.advanceTimersByTime(600);
      await withPdfWorkers(async () => undefined);
      vi.advanceTimersByTime(600);
      expect(pdfjsWorkerRunning()).toBe(true);
      vi.advanceTimersByTime(400);
      expect(pdfjsWorkerRunning()).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  // pdf.js's workers, recorded; the pages of the first `holds` openings of `held` are answered
  // only once their worker is ended, so a refused file always meets `held` mid-read.
  function recordWorkers(held: Uint8Array, holds: number) {
    const real = (async () => (await import("pdfjs-dist/legacy/build/pdf.mjs")) as unknown as PdfjsModule)();
    const workers: Array<InstanceType<PdfjsModule["PDFWorker"]>> = [];
    let openings = 0;
    let reading: (() => void) | undefined;
    setPdfjsLoader(async () => {
      const pdfjs = await real;
      class Recorded extends pdfjs.PDFWorker {
        private ended!: () => void;
        readonly gone = new Promise<void>((r) => (this.ended = r));
        constructor(...args: ConstructorParameters<PdfjsModule["PDFWorker"]>) {
          super(...args);
          workers.push(this);
        }
        override destroy(): void {
          super.destroy();
          this.ended();
        }
      }
      const getDocument = (src: Parameters<PdfjsModule["getDocument"]>[0]) => {
        const task = pdfjs.getDocument(src);
        const { data, worker } = src as { data: Uint8Array; worker: Recorded };
        if (data.length === held.length && ++openings <= holds) {
          void task.promise.then((doc) => {
            const getPage = doc.getPage.bind(doc);
            doc.getPage = (n) => {
              reading?.();
              return getPage(n).then(async (page) => (await worker.gone, page));
            };
          });
        }
        return task;
      };
      return { ...pdfjs, PDFWorker: Recorded, getDocument } as unknown as PdfjsModule;
    });
    return {
      workers,
      openings: () => openings,
      /** Resolves once `held` asks its next page. */
      nextRead: () => new Promise<void>((r) => (reading = r)),
    };
  }

  it.each([
    ["it reads no other file: the worker is ended with the file", 0, null],
    ["another file is read in it: the worker is ended, the other file read again from the start by pdf.js on a fresh one", 1, true],
    ["another file is read in it and again in the next worker: each worker is ended, the other file read by the plain reader", 2, false],
  ])("a PDF refused by the check while %s", async (_what, refusals, viaPdfjs) => {
    const other = await makePdf(["Body text", "Second page"]);
    const rec = recordWorkers(other, refusals);
    try {
      let reading = rec.nextRead();
      const otherOut = refusals > 0 ? extract("other.pdf", other) : null;
      for (let n = 0; n < Math.max(1, refusals); n++) {
        if (otherOut) await reading;
        reading = rec.nextRead();
        const err = await extract("bomb.pdf", bombPdf("plain", 24 * 1024 * 1024)).catch((e: unknown) => e);
        // A module graph reset above loads the check afresh, with a refusal class of its own.
        expect([(err as FileRefusedError).kind, rec.workers[n]?.destroyed]).toEqual(["bomb_ratio", true]);
      }
      if (otherOut) {
        const { extractedText, manifest } = await otherOut;
        expect([extractedText, manifest.warnings.includes("pdf_text_pdfjs"), rec.openings()]).toEqual(["Body text Second page", viaPdfjs, 2]);
      } else expect(pdfjsWorkerRunning()).toBe(false);
    } finally {
      usePdfjsForNode();
    }
    releasePdfjsWorker();
    expect(pdfjsWorkerRunning()).toBe(false);
  });

  it.each([
    ["opened again on a fresh worker and read through", 1],
    ["lost again in the next worker: it gets no pictures, and no error", 2],
  ])("a PDF refused by the check while another file's pages are read for pictures: that file is %s", async (_what, refusals) => {
    const other = await makePdf(["Body text", "Second page"], { scanMarker: true });
    const { manifest, pdfPictures } = await extract("other.pdf", other);
    releasePdfjsWorker();
    const rec = recordWorkers(other, refusals);
    try {
      let reading = rec.nextRead();
      const assets = materializeVisionAssets({ fileId: FID, fileName: "other.pdf", bytes: other, manifest, ...(pdfPictures !== undefined ? { pdfPictures } : {}) });
      for (let n = 0; n < refusals; n++) {
        await reading;
        reading = rec.nextRead();
        const err = await extract("bomb.pdf", bombPdf("plain", 24 * 1024 * 1024)).catch((e: unknown) => e);
        expect([(err as FileRefusedError).kind, rec.workers[n]?.destroyed]).toEqual(["bomb_ratio", true]);
      }
      // Its picture stream is too small to be taken: none comes either way.
      expect([pdfPictures, await assets, rec.openings()]).toEqual([1, [], 2]);
    } finally {
      usePdfjsForNode();
    }
    releasePdfjsWorker();
    expect(pdfjsWorkerRunning()).toBe(false);
  });

  it("a step past its time bound ends the worker it was asked of, not one started after it", async () => {
    const first = await openPdf(await makePdf(["First file"]));
    const late = withinTime(new Promise<never>(() => {}), 0.05).catch((e: FileRefusedError) => e.kind);
    await first.close();
    releasePdfjsWorker();
    const second = await openPdf(await makePdf(["Second file"]));
    try {
      expect(await late).toBe("too_slow");
      const items = (await (await second.doc.getPage(1)).getTextContent()).items as Array<{ str?: string }>;
      expect([items.map((i) => i.str).join(""), pdfjsWorkerRunning()]).toEqual(["Second file", true]);
    } finally {
      await second.close();
    }
  });

  it("a file whose page is past its time bound is refused alone: another file open in that worker is read again on a fresh one", async () => {
    const slow = await makePdf(["Slow file"]);
    const other = await makePdf(["Other file", "Second page"]);
    expect(slow.length).not.toBe(other.length);
    const real = (await import("pdfjs-dist/legacy/build/pdf.mjs")) as unknown as PdfjsModule;
    const openings = new Map<number, number>();
    let asked: (() => void) | undefined;
    const pageAsked = () => new Promise<void>((r) => (asked = r));
    setPdfjsLoader(async () => ({
      ...real,
      getDocument: (src: Parameters<PdfjsModule["getDocument"]>[0]) => {
        const task = real.getDocument(src);
        const { length } = (src as { data: Uint8Array }).data;
        const n = (openings.get(length) ?? 0) + 1;
        openings.set(length, n);
        // The slow file's pages are never answered, nor the other file's in its first worker
        // once that worker is gone.
        if (length === slow.length || n === 1)
          void task.promise.then((doc) => {
            doc.getPage = () => (asked?.(), new Promise<never>(() => {}));
          });
        return task;
      },
    }) as PdfjsModule);
    // The page's time bound is counted by timers the test moves on; pdf.js's own turns run.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const timersAtLeast = async (n: number) => {
      while (vi.getTimerCount() < n) await yieldToEventLoop();
    };
    try {
      let asking = pageAsked();
      const slowText = pdfjsText(slow).catch((e: FileRefusedError) => e.kind);
      await asking;
      await timersAtLeast(1);
      await vi.advanceTimersByTimeAsync((PDF_STEP_SECONDS - 10) * 1000);
      asking = pageAsked();
      const otherText = pdfjsText(other);
      await asking;
      await timersAtLeast(2);
      // Past the slow page's bound, and the turn after it.
      await vi.advanceTimersByTimeAsync(10 * 1000 + 1);
      expect(await slowText).toBe("too_slow");
      expect([(await otherText).text, openings.get(slow.length), openings.get(other.length)]).toEqual(["Other file Second page", 1, 2]);
    } finally {
      vi.useRealTimers();
      usePdfjsForNode();
    }
    releasePdfjsWorker();
    expect(pdfjsWorkerRunning()).toBe(false);
  });

  it("is not ended under a document still open in it", async () => {
    const { doc, close } = await openPdf(await makePdf(["Body text"]));
    releasePdfjsWorker();
    expect(pdfjsWorkerRunning()).toBe(true);
    const items = (await (await doc.getPage(1)).getTextContent()).items as Array<{ str?: string }>;
    expect(items.map((i) => i.str).join("")).toContain("Body text");
    await close();
    releasePdfjsWorker();
    expect(pdfjsWorkerRunning()).toBe(false);
  });
});
