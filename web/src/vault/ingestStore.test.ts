import { beforeAll, describe, expect, it, vi } from "vitest";
import { strToU8 } from "fflate";
import { makeDocx, makePdf, MemoryVolume, pictureRun, runText, TINY_PNG, usePdfjsForNode } from "../test/vaultFixtures";
import { pdfjsWorkerRunning, setPdfjsLoader, setPdfPageRenderer, type PdfjsModule } from "./pdfjs";
import { setPdfWorkersIdleMs } from "./extractor";
import { base64ToBytes, bytesToBase64, desktopMarkdownVolume, VaultIngestStore } from "./ingestStore";
import { installFakeShell } from "../test/fakeShell";
import { safeFileName } from "./names";

const CHAT_ID = "0b6f2b1e-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
const FILE_ID = "5a1c9e2f-7b3d-4c8e-9f0a-1b2c3d4e5f60";

function volumeWithChat(): MemoryVolume {
  const v = new MemoryVolume();
  void v.mkdir("chats/work/q3--0b6f2b1e");
  v.files.set("chats/work/q3--0b6f2b1e/conversation.md", `---\nchatId: ${CHAT_ID}\n---\n`);
  return v;
}

beforeAll(() => {
  usePdfjsForNode();
  setPdfPageRenderer(async () => TINY_PNG);
});

describe("vault ingest store", () => {
  it("stores a scanned PDF attachment as bytes, manifest, chunk index and page render", async () => {
    const v = volumeWithChat();
    const store = new VaultIngestStore(v, { newId: () => FILE_ID });
    const pdf = await makePdf(["Title"], { scanMarker: true });
    const ref = await store.saveChatAttachment(CHAT_ID, { fileName: "Q3 report (final).pdf", bytes: pdf, declaredMime: "application/pdf" });
    const base = `chats/work/q3--0b6f2b1e/attachments/${FILE_ID}`;
    expect(v.tree().filter((p) => p.startsWith(base))).toEqual([
      `${base}/chunks.json`,
      `${base}/file.bytes.b64`,
      `${base}/manifest.json`,
      `${base}/vision/${FILE_ID}_p1.bytes.b64`,
    ]);
    expect(base64ToBytes(v.files.get(`${base}/file.bytes.b64`)!)).toEqual(pdf);
    const manifestText = v.files.get(`${base}/manifest.json`)!;
    expect(manifestText.endsWith("\n")).toBe(false);
    expect(Object.keys(JSON.parse(manifestText) as object)).toEqual([
      "fileId", "sha256", "fileName", "mime", "modality", "ingestVersion", "tierReached", "textConfidence", "textQuality", "defaultRetrieval", "blocks", "warnings", "extractedTextPreview",
    ]);
    expect(Object.keys((JSON.parse(manifestText) as { blocks: object[] }).blocks[0]!)).toEqual(["blockId", "kind", "page", "text", "textConfidence", "visionAssetId", "visionMeta", "chunkIds"]);
    expect(ref).toMatchObject({ fileId: FILE_ID, scope: "chat", chatId: CHAT_ID, storageRel: base });
    expect(await store.readChatVisionAsset(CHAT_ID, FILE_ID, `${FILE_ID}:p1`)).toEqual(TINY_PNG);
    expect(await store.loadChatChunkIndex(CHAT_ID, FILE_ID)).toEqual({ fileId: FILE_ID, ingestVersion: 1, chunks: [] });
  });

  it.each([
    ["Q3 report (final).pdf", "Q3 report (final).pdf"],
    ["résumé?.docx", "r-sum.docx"],
    ["   ", "file"],
    ["a/b\\c:d.tx t", "a-b-c-d.txt"],
    [".env", ".env"],
  ])("team file %j is stored as %j", (name, safe) => {
    expect(safeFileName(name)).toBe(safe);
  });

  it("stores a team reference in the four team folders and lists it; broken manifests are left out", async () => {
    const v = new MemoryVolume();
    const store = new VaultIngestStore(v, { newId: () => FILE_ID });
    await store.saveTeamReference({ fileName: "résumé?.docx", bytes: makeDocx([runText("Ten years of shipping software")]) });
    v.files.set("team-vault/.manifest/broken.json", "{not json");
    expect([...v.dirs].filter((d) => d.startsWith("team-vault/"))).toEqual(
      expect.arrayContaining(["team-vault/reference", "team-vault/.manifest", "team-vault/.chunks", "team-vault/.vision"]),
    );
    expect(v.tree()).toEqual([
      "team-vault/.chunks/5a1c9e2f-7b3d-4c8e-9f0a-1b2c3d4e5f60.json",
      "team-vault/.manifest/5a1c9e2f-7b3d-4c8e-9f0a-1b2c3d4e5f60.json",
      "team-vault/.manifest/broken.json",
      "team-vault/reference/5a1c9e2f-7b3d-4c8e-9f0a-1b2c3d4e5f60--r-sum.docx.bytes.b64",
    ]);
    const list = await store.listTeamReferences();
    expect(list.map((r) => [r.fileName, r.storageRel])).toEqual([["résumé?.docx", `team-vault/reference/${FILE_ID}--r-sum.docx`]]);
    expect((await store.loadTeamChunkIndex(FILE_ID))?.chunks.map((c) => c.text)).toEqual(["Ten years of shipping software"]);
  });

  it("names edits of a picture photo-edited, photo-edited-2; a name without extension gets .png", async () => {
    const v = volumeWithChat();
    let n = 0;
    const store = new VaultIngestStore(v, { newId: () => `id-${++n}` });
    const save = (name: string) => store.saveChatDerivedImage(CHAT_ID, { sourceFileId: "s", sourceFileName: name, sourceScope: "chat", mime: "image/png", bytes: TINY_PNG }, () => 7);
    const results = [await save("photo.jpg"), await save("photo.jpg"), await save("scan")];
    expect(results.map((r) => [r.folderBasename, r.fileName, r.manifest.revision])).toEqual([
      ["photo-edited", "photo-edited.jpg", 1],
      ["photo-edited-2", "photo-edited-2.jpg", 2],
      ["scan-edited", "scan-edited.png", 1],
    ]);
    expect(JSON.parse(v.files.get("chats/work/q3--0b6f2b1e/derived/photo-edited/edit-recipe.json")!)).toEqual({ version: 1, track: "model-raster", savedAt: 7 });
    expect(await store.readChatDerivedBytesByFileId(CHAT_ID, "id-2")).toEqual(TINY_PNG);
  });

  it.each([
    ["a file that cannot be extracted", null],
    ["a write that fails half-way", /chunks\.json$/],
  ])("%s leaves nothing behind", async (_name, failWrite) => {
    const v = volumeWithChat();
    v.failWriteMatching = failWrite;
    const store = new VaultIngestStore(v, { newId: () => FILE_ID, decompressionLimit: 64 * 1024 });
    const before = v.tree();
    const pick = failWrite ? { fileName: "notes.txt", bytes: strToU8("plain notes") } : { fileName: "bomb.docx", bytes: makeDocx([runText("a".repeat(1024 * 1024))]) };
    await expect(store.saveChatAttachment(CHAT_ID, pick)).rejects.toThrow(failWrite ? /No space left/ : /decompression bomb/);
    expect(v.tree()).toEqual(before);
    // A file that cannot be extracted makes no folder either.
    if (!failWrite) expect([...v.dirs].some((d) => d.includes("/attachments/"))).toBe(false);
  });

  it("answers nothing for a chat without a folder, and refuses to save into one", async () => {
    const store = new VaultIngestStore(volumeWithChat(), { newId: () => FILE_ID });
    const other = "9b6f2b1e-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
    expect(await store.readChatAttachmentBytes(other, FILE_ID)).toBeNull();
    await expect(store.saveChatAttachment(other, { fileName: "a.txt", bytes: strToU8("x") })).rejects.toThrow("chat folder not found");
  });

  it("a failed write takes back what the save wrote, newest first, and logs a file it could not remove", async () => {
    const v = volumeWithChat();
    const order: string[] = [];
    const write = v.writeUtf8.bind(v);
    v.writeUtf8 = async (p: string, c: string) => {
      if (p.endsWith("manifest.json")) throw new Error("disk full");
      order.push(`write ${p.split("/").pop()}`);
      return write(p, c);
    };
    const remove = v.removeFile.bind(v);
    v.removeFile = async (p: string) => {
      order.push(`remove ${p.split("/").pop()}`);
      if (p.endsWith("chunks.json")) throw new Error("busy");
      return remove(p);
    };
    const logs: string[] = [];
    const store = new VaultIngestStore(v, { newId: () => FILE_ID, log: (m, d) => logs.push(`${m}: ${d}`) });
    await expect(store.saveChatAttachment(CHAT_ID, { fileName: "notes.txt", bytes: strToU8("hello"), declaredMime: "text/plain" })).rejects.toThrow("disk full");
    expect(order).toEqual(["write file.bytes.b64", "write chunks.json", "remove manifest.json", "remove chunks.json", "remove file.bytes.b64"]);
    const base = `chats/work/q3--0b6f2b1e/attachments/${FILE_ID}`;
    expect(v.tree().filter((p) => p.startsWith(base))).toEqual([`${base}/chunks.json`]);
    expect(logs).toEqual([`could not take back a failed attachment save: ${base}/chunks.json: Error: busy`]);
  });

  it("reads of what is not there, or is empty, answer nothing", async () => {
    const v = volumeWithChat();
    const store = new VaultIngestStore(v, { newId: () => FILE_ID });
    const base = `chats/work/q3--0b6f2b1e/attachments/${FILE_ID}`;
    expect(await store.readChatAttachmentBytes(CHAT_ID, FILE_ID)).toBeNull();
    v.files.set(`${base}/file.bytes.b64`, "  \n");
    expect(await store.readChatAttachmentBytes(CHAT_ID, FILE_ID)).toBeNull();
    v.files.set(`${base}/file.bytes.b64`, "aGk=");
    expect([...(await store.readChatAttachmentBytes(CHAT_ID, FILE_ID))!]).toEqual([...strToU8("hi")]);
    expect(await store.readChatVisionAsset(CHAT_ID, FILE_ID, "a:1")).toBeNull();
    expect(await store.loadChatChunkIndex(CHAT_ID, FILE_ID)).toBeNull();
    expect(await store.readTeamBytes({ fileId: FILE_ID, fileName: "x.pdf" })).toBeNull();
    expect(await store.readTeamVisionAsset(FILE_ID, "a:1")).toBeNull();
    expect(await store.listChatDerivedFolderBasenames(CHAT_ID)).toEqual([]);
    expect(await store.readChatDerivedBytesByFileId(CHAT_ID, FILE_ID)).toBeNull();
    // A derived folder is found by the file id in its manifest, not by its name.
    const derived = "chats/work/q3--0b6f2b1e/derived";
    await v.mkdir(`${derived}/a-edited`);
    await v.mkdir(`${derived}/b-edited`);
    v.files.set(`${derived}/a-edited/manifest.json`, JSON.stringify({ fileId: "other" }));
    v.files.set(`${derived}/a-edited/bytes.b64`, "YQ==");
    v.files.set(`${derived}/b-edited/manifest.json`, JSON.stringify({ fileId: FILE_ID }));
    v.files.set(`${derived}/b-edited/bytes.b64`, "Yg==");
    v.files.set(`${derived}/loose.txt`, "not a folder");
    expect((await store.listChatDerivedFolderBasenames(CHAT_ID)).sort()).toEqual(["a-edited", "b-edited"]);
    expect([...(await store.readChatDerivedBytesByFileId(CHAT_ID, FILE_ID))!]).toEqual([...strToU8("b")]);
  });

  it("the program's volume sends each operation with its path in one form", async () => {
    const shell = installFakeShell();
    try {
      for (const cmd of ["list_names", "read_utf8", "write_utf8", "mkdir", "exists", "is_directory", "remove"]) shell.on(`desktop_vault_${cmd}`, () => null);
      const v = desktopMarkdownVolume();
      await v.listNames(" chats\\work ");
      await v.readUtf8("a\\b.md");
      await v.writeUtf8(" c/d.md", "text");
      await v.mkdir("e\\f");
      await v.exists("g");
      await v.isDirectory("h\\i");
      await v.removeFile("j\\k ");
      expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
        ["desktop_vault_list_names", { relDir: "chats/work" }],
        ["desktop_vault_read_utf8", { relPath: "a/b.md" }],
        ["desktop_vault_write_utf8", { relPath: "c/d.md", content: "text" }],
        ["desktop_vault_mkdir", { relDir: "e/f" }],
        ["desktop_vault_exists", { relPath: "g" }],
        ["desktop_vault_is_directory", { relPath: "h/i" }],
        ["desktop_vault_remove", { relPath: "j/k" }],
      ]);
    } finally {
      shell.uninstall();
    }
  });

  it.each([
    ["in pieces when the platform has no encoder", false],
    ["through the platform's encoder when it has one", true],
  ])("base64 of a file larger than one piece, %s", (_name, platform) => {
    const proto = Uint8Array.prototype as Uint8Array & { toBase64?: () => string };
    const saved = Object.getOwnPropertyDescriptor(proto, "toBase64");
    const encoder = vi.fn(function (this: Uint8Array) {
      return Buffer.from(this).toString("base64");
    });
    if (platform) Object.defineProperty(proto, "toBase64", { value: encoder, configurable: true, writable: true });
    else delete proto.toBase64;
    try {
      const bytes = Uint8Array.from({ length: 3 * 0x4000 * 2 + 1 }, (_, i) => (i * 7) % 256);
      expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
      expect(encoder).toHaveBeenCalledTimes(platform ? 1 : 0);
    } finally {
      if (saved) Object.defineProperty(proto, "toBase64", saved);
      else delete proto.toBase64;
    }
  });

  it("base64 of files larger than one slice", () => {
    const bytes = Uint8Array.from({ length: 0x8000 * 2 + 3 }, (_, i) => i % 251);
    expect([...base64ToBytes(`  ${bytesToBase64(bytes)}\n`)]).toEqual([...bytes]);
  });
});

describe("what a save writes", () => {
  const docxWithPicture = () => makeDocx([runText("Figures") + pictureRun("rId1")], [{ rid: "rId1", media: "media/one.png", bytes: TINY_PNG }]);
  const chatDir = "chats/work/q3--0b6f2b1e/attachments";
  const chatBase = `${chatDir}/${FILE_ID}`;

  it.each([
    ["a chat text file", "chat", "notes.txt", () => strToU8("plain notes"), [`${chatBase}/file.bytes.b64`, `${chatBase}/chunks.json`, `${chatBase}/manifest.json`], [chatDir, chatBase]],
    [
      "a chat DOCX with a picture",
      "chat",
      "pics.docx",
      docxWithPicture,
      [`${chatBase}/file.bytes.b64`, `${chatBase}/chunks.json`, `${chatBase}/vision/${FILE_ID}_img1.bytes.b64`, `${chatBase}/manifest.json`],
      [chatDir, chatBase, `${chatBase}/vision`],
    ],
    ["a team text file", "team", "notes.txt", () => strToU8("plain notes"), [`team-vault/reference/${FILE_ID}--notes.txt.bytes.b64`, `team-vault/.chunks/${FILE_ID}.json`, `team-vault/.manifest/${FILE_ID}.json`], []],
    [
      "a team DOCX with a picture",
      "team",
      "pics.docx",
      docxWithPicture,
      [
        `team-vault/reference/${FILE_ID}--pics.docx.bytes.b64`,
        `team-vault/.chunks/${FILE_ID}.json`,
        `team-vault/.vision/${FILE_ID}/${FILE_ID}_img1.bytes.b64`,
        `team-vault/.manifest/${FILE_ID}.json`,
      ],
      [`team-vault/.vision/${FILE_ID}`],
    ],
  ] as const)("%s: each file once, in order, and only the folders it needs", async (_name, scope, fileName, bytes, writes, newDirs) => {
    const v = volumeWithChat();
    const store = new VaultIngestStore(v, { newId: () => FILE_ID });
    // The team's own folders are made by any team call; only a save's own folders are new here.
    await store.listTeamReferences();
    const dirsBefore = new Set(v.dirs);
    const pick = { fileName, bytes: bytes() };
    const ref = scope === "chat" ? await store.saveChatAttachment(CHAT_ID, pick) : await store.saveTeamReference(pick);
    expect(v.writes).toEqual(writes);
    expect([...v.dirs].filter((d) => !dirsBefore.has(d))).toEqual(newDirs);
    expect([ref.scope, ref.fileName, ref.storageRel]).toEqual(
      scope === "chat" ? ["chat", fileName, chatBase] : ["team", fileName, `team-vault/reference/${FILE_ID}--${fileName}`],
    );
    if (fileName.endsWith(".docx")) {
      const picture = scope === "chat" ? await store.readChatVisionAsset(CHAT_ID, FILE_ID, `${FILE_ID}:img1`) : await store.readTeamVisionAsset(FILE_ID, `${FILE_ID}:img1`);
      expect(picture).toEqual(TINY_PNG);
    }
  });

  it("a file's id is a new random UUID when none is given", async () => {
    const ref = await new VaultIngestStore(volumeWithChat()).saveChatAttachment(CHAT_ID, { fileName: "a.txt", bytes: strToU8("x") });
    expect(ref.fileId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it("the declared type reaches the extraction", async () => {
    const ref = await new VaultIngestStore(volumeWithChat(), { newId: () => FILE_ID }).saveChatAttachment(CHAT_ID, {
      fileName: "list.md",
      bytes: strToU8("[x] buy milk and bread for the week ahead"),
      declaredMime: "text/markdown",
    });
    expect(ref.manifest.warnings).toContain("mime_sniff_declared_mismatch");
  });

  it("pdf.js's worker is ended once a PDF has been taken in, its pictures and embedded files included", async () => {
    const pdf = await makePdf(["Body text"], { embed: [{ name: "inner.pdf", bytes: await makePdf(["Inner text"]) }] });
    setPdfWorkersIdleMs(0);
    const ref = await new VaultIngestStore(volumeWithChat(), { newId: () => FILE_ID }).saveChatAttachment(CHAT_ID, { fileName: "report.pdf", bytes: pdf });
    await new Promise((r) => setTimeout(r, 1));
    expect(ref.manifest.blocks.map((b) => b.text)).toEqual(expect.arrayContaining(["Body text", "Inner text"]));
    expect(pdfjsWorkerRunning()).toBe(false);
  });

  it.each([
    // Opened for its text and for the files embedded in it; a third time for pictures only when
    // the check counted a picture stream.
    ["a PDF of text only is not opened again for pictures", false, 2],
    ["a PDF that holds a picture stream is opened again for the pictures on its pages", true, 3],
  ])("%s", async (_what, withPicture, openings) => {
    const pdf = await makePdf(["Body text"], { scanMarker: withPicture });
    let opened = 0;
    const real = (await import("pdfjs-dist/legacy/build/pdf.mjs")) as unknown as PdfjsModule;
    setPdfjsLoader(async () => ({ ...real, getDocument: (src: Parameters<PdfjsModule["getDocument"]>[0]) => (opened++, real.getDocument(src)) }) as PdfjsModule);
    try {
      const ref = await new VaultIngestStore(volumeWithChat(), { newId: () => FILE_ID }).saveChatAttachment(CHAT_ID, { fileName: "report.pdf", bytes: pdf });
      expect([ref.manifest.blocks.some((b) => b.text?.includes("Body text")), opened]).toEqual([true, openings]);
    } finally {
      usePdfjsForNode();
    }
  });

  it("the extraction's time is measured under the file's name, also for a refused file", async () => {
    const store = new VaultIngestStore(volumeWithChat(), { newId: () => FILE_ID, decompressionLimit: 1024 });
    performance.clearMeasures("vault:extract");
    await store.saveChatAttachment(CHAT_ID, { fileName: "a.txt", bytes: strToU8("x") });
    await expect(store.saveChatAttachment(CHAT_ID, { fileName: "bomb.docx", bytes: makeDocx([runText("a".repeat(4096))]) })).rejects.toThrow(/decompression bomb/);
    expect(performance.getEntriesByName("vault:extract").map((e) => (e as PerformanceMeasure).detail)).toEqual(["a.txt", "bomb.docx"]);
  });

  it.each([
    ["a PDF", "report.pdf", async () => makePdf(["Body text"], { embed: [{ name: "inner.txt", bytes: strToU8("inner notes") }] }), true],
    ["a PDF by its bytes under another name", "report.bin", async () => makePdf(["Body text"], { embed: [{ name: "inner.txt", bytes: strToU8("inner notes") }] }), true],
    [
      "a PDF by its name only, in capitals",
      "REPORT.PDF",
      async () => new Uint8Array([0x0a, ...(await makePdf(["Body text"], { embed: [{ name: "inner.txt", bytes: strToU8("inner notes") }] }))]),
      true,
    ],
    ["a text that names a file as a PDF would", "notes.txt", async () => strToU8("the manual says << /F (inner.txt) >> for a file"), false],
  ])("the embedded files of %s are looked for: %s", async (_name, fileName, bytes, looked) => {
    const ref = await new VaultIngestStore(volumeWithChat(), { newId: () => FILE_ID }).saveChatAttachment(CHAT_ID, { fileName, bytes: await bytes() });
    expect(ref.manifest.warnings.some((w) => w.startsWith("pdf_embedded_files:"))).toBe(looked);
  });
});

describe("reading back", () => {
  it("a chat without a folder reads nothing, even beside a folder named null", async () => {
    const v = volumeWithChat();
    const stray = `null/attachments/${FILE_ID}`;
    v.files.set(`${stray}/file.bytes.b64`, "aGk=");
    v.files.set(`${stray}/chunks.json`, JSON.stringify({ fileId: FILE_ID, ingestVersion: 1, chunks: [] }));
    v.files.set(`${stray}/vision/a_1.bytes.b64`, "aGk=");
    // What a lookup that went on without the folder would read.
    v.files.set("null/file.bytes.b64", "aGk=");
    v.files.set("null/chunks.json", JSON.stringify({ fileId: FILE_ID, ingestVersion: 1, chunks: [] }));
    v.files.set("null/vision/a_1.bytes.b64", "aGk=");
    await v.mkdir("null/derived/x-edited");
    v.files.set("null/derived/x-edited/manifest.json", JSON.stringify({ fileId: FILE_ID }));
    v.files.set("null/derived/x-edited/bytes.b64", "aGk=");
    const store = new VaultIngestStore(v, { newId: () => FILE_ID });
    const other = "9b6f2b1e-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
    expect(
      await Promise.all([
        store.chatAttachmentAbsRel(other, FILE_ID),
        store.readChatAttachmentBytes(other, FILE_ID),
        store.loadChatChunkIndex(other, FILE_ID),
        store.readChatVisionAsset(other, FILE_ID, "a:1"),
        store.readChatDerivedBytes(other, "x-edited"),
        store.readChatDerivedBytesByFileId(other, FILE_ID),
      ]),
    ).toEqual([null, null, null, null, null, null]);
    expect(await store.listChatDerivedFolderBasenames(other)).toEqual([]);
    await expect(
      store.saveChatDerivedImage(other, { sourceFileId: "s", sourceFileName: "a.png", sourceScope: "chat", mime: "image/png", bytes: TINY_PNG }),
    ).rejects.toThrow("chat folder not found");
  });

  it.each([
    ["missing", undefined],
    ["empty", ""],
    ["white space only", "  \n"],
  ])("a derived picture whose bytes are %s reads as nothing", async (_name, content) => {
    const v = volumeWithChat();
    const dir = "chats/work/q3--0b6f2b1e/derived/p-edited";
    await v.mkdir(dir);
    if (content !== undefined) v.files.set(`${dir}/bytes.b64`, content);
    expect(await new VaultIngestStore(v).readChatDerivedBytes(CHAT_ID, "p-edited")).toBeNull();
  });

  it("team references are listed by name from their .json manifests only", async () => {
    const v = new MemoryVolume();
    let n = 0;
    const store = new VaultIngestStore(v, { newId: () => `id-${++n}` });
    await store.saveTeamReference({ fileName: "b.txt", bytes: strToU8("bee") });
    await store.saveTeamReference({ fileName: "a.txt", bytes: strToU8("ay") });
    v.files.set("team-vault/.manifest/notes.txt", v.files.get("team-vault/.manifest/id-1.json")!);
    expect((await store.listTeamReferences()).map((r) => [r.fileName, r.fileId, r.scope])).toEqual([
      ["a.txt", "id-2", "team"],
      ["b.txt", "id-1", "team"],
    ]);
  });
});

describe("edited pictures", () => {
  it.each([
    ["  photo.jpg  ", {}, "photo-edited.jpg"],
    [".hidden", {}, ".hidden-edited.png"],
    ["photo.jpg", { baseUsed: "edited", recipe: { track: "local-filter", note: "warmer" } }, "photo-edited.jpg"],
  ])("%j with %j is saved as %j with its whole manifest and recipe", async (sourceFileName, extra, fileName) => {
    const v = volumeWithChat();
    const store = new VaultIngestStore(v, { newId: () => "new-id" });
    const r = await store.saveChatDerivedImage(CHAT_ID, { sourceFileId: "src-id", sourceFileName, sourceScope: "team", mime: "image/jpeg", bytes: TINY_PNG, ...extra }, () => 42);
    expect(r.fileName).toBe(fileName);
    const dir = `chats/work/q3--0b6f2b1e/derived/${r.folderBasename}`;
    const manifest = {
      fileId: "new-id",
      fileName: r.fileName,
      mime: "image/jpeg",
      modality: "image",
      derivedFrom: { fileId: "src-id", fileName: sourceFileName, scope: "team" },
      revision: 1,
      baseUsed: "baseUsed" in extra ? extra.baseUsed : "original",
    };
    expect(JSON.parse(v.files.get(`${dir}/manifest.json`)!)).toEqual(manifest);
    expect(r.manifest).toEqual(manifest);
    expect(JSON.parse(v.files.get(`${dir}/edit-recipe.json`)!)).toEqual(
      "recipe" in extra ? { version: 1, track: "local-filter", note: "warmer", savedAt: 42 } : { version: 1, track: "model-raster", savedAt: 42 },
    );
  });
});
