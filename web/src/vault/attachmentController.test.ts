import { afterEach, beforeAll, describe, expect, it } from "vitest";
import en from "../i18n/locales/en.json";
import { strToU8 } from "fflate";
import { makeHarness, type Harness } from "../test/chatEngineHarness";
import { bombPdf } from "../../../tests/fixtures/pdf_fixtures.mjs";
import { addChatFolder, makeDocx, MemoryVolume, runText, TINY_PNG, usePdfjsForNode } from "../test/vaultFixtures";
import type { ModelEntry } from "../models/capabilities";
import { AttachmentController, pastedImageName, picksFromClipboard, type VisionRoute } from "./attachmentController";
import { VaultIngestStore } from "./ingestStore";

beforeAll(() => usePdfjsForNode());

const T: Record<string, string> = {
  "status.ingestingAttachments": "Ingesting attachments…",
  "status.preparingAttachmentsForSend": "Preparing attachments for the model…",
  "alert.attachFailedTitle": "Could not attach document",
  "alert.sendCancelledTitle": "Send cancelled",
  "alert.sendCancelledBody": "The reply was not sent. Your attachment is still on the composer — try again.",
  "attach.visionNoModelConfirm": "No vision-capable model is configured.\n\nSend without image bytes (text excerpts only)?",
  "attach.visionConfidentialConfirm": "Confidential mode cannot send image bytes yet.\n\nSend this message with text excerpts only (no images)?",
  "attach.visionSwitchConfirm": "{{current}} may not accept images.\n\nSwitch to {{suggested}} for this message and attach images?",
};
const t = (key: string, values: Record<string, string | number> = {}) => (T[key] ?? (en as Record<string, string>)[key] ?? key).replace(/\{\{(\w+)\}\}/g, (_, k: string) => String(values[k]));

interface World {
  h: Harness;
  ctl: AttachmentController;
  volume: MemoryVolume;
  alerts: string[];
  logged: string[];
  questions: string[];
  answer: boolean;
  catalog: ModelEntry[];
}

let world: World | null = null;
afterEach(() => world?.h.uninstall());

function makeWorld(model: string, opts: { decompressionLimit?: number } = {}): World {
  const volume = new MemoryVolume();
  const store = new VaultIngestStore(volume, opts.decompressionLimit ? { decompressionLimit: opts.decompressionLimit } : {});
  const w = { volume, alerts: [] as string[], logged: [] as string[], questions: [] as string[], answer: true, catalog: [] as ModelEntry[] } as World;
  const route: VisionRoute = {
    endpointId: () => "local:default",
    chatModel: () => w.h.route.model ?? "",
    catalog: () => w.catalog,
    confidential: () => false,
    setChatModel: (m) => (w.h.route.model = m),
    ask: async (q) => {
      w.questions.push(q);
      return w.answer;
    },
  };
  w.ctl = new AttachmentController({
    store: () => store,
    pending: () => w.h.engine.getState().pendingAttachments,
    setPending: (list) => w.h.engine.setPendingAttachments(list),
    isSending: () => w.h.engine.getState().isSending,
    status: () => w.h.engine.getState().sendStatus,
    setStatus: (s) => w.h.engine.setIdleStatus(s),
    targetChat: async () => {
      const e = w.h.engine;
      let id = e.getState().activeId ?? e.createChat();
      if (e.isDraft(id)) id = (await e.persistDraftChat(id)) ?? "";
      if (!id) return null;
      if (!volume.dirs.has(`chats/${id.slice(0, 8)}`)) addChatFolder(volume, id);
      return id;
    },
    notify: (title, body) => w.alerts.push(`${title}: ${body}`),
    log: (_level, message, detail) => w.logged.push(`${message}: ${detail}`),
    t,
  });
  w.h = makeHarness({ extensions: { attachmentIngestChain: w.ctl.ingestChain, attachmentsBlock: (ctx) => w.ctl.attachmentsBlock(ctx, route) } });
  w.h.route.model = model;
  world = w;
  return w;
}

const lastUser = (w: World) => w.h.streams[0]!.messages.at(-1)!;

describe("attachments on a message", () => {
  it("sends five images as four, with every file named in the block", async () => {
    const w = makeWorld("llava:7b");
    await w.ctl.attachVaultPicksToComposer(["a", "b", "c", "d", "e"].map((n) => ({ fileName: `${n}.png`, bytes: TINY_PNG, declaredMime: "image/png" })));
    expect(w.h.engine.getState().pendingAttachments.map((a) => a.fileName)).toEqual(["a.png", "b.png", "c.png", "d.png", "e.png"]);
    await w.h.engine.sendUserMessage("what is in these?");
    const msg = lastUser(w);
    expect(msg.images).toHaveLength(4);
    expect(msg.imageMediaTypes).toEqual(["image/png", "image/png", "image/png", "image/png"]);
    for (const n of ["a", "b", "c", "d", "e"]) expect(String(msg.content)).toContain(`## ${n}.png`);
    expect(String(msg.content)).toContain("_Raster image bytes are attached to this user message for the vision model._");
    expect(String(msg.content).endsWith("\n\n---\n\nwhat is in these?")).toBe(true);
    expect(w.h.engine.getState().pendingAttachments).toEqual([]);
  });

  it("a file attached right before pressing send goes with that message", async () => {
    const w = makeWorld("llama3.2:3b");
    void w.ctl.attachVaultPicksToComposer([{ fileName: "notes.txt", bytes: strToU8("The launch moved to March."), declaredMime: "text/plain" }]);
    await w.h.engine.sendUserMessage("when is the launch?");
    expect(String(lastUser(w).content)).toContain("## notes.txt\n\n_fileId: ");
    expect(String(lastUser(w).content)).toContain("### Relevant excerpts\n\nThe launch moved to March.\n\n");
  });

  it("Cancel on the vision question keeps the attachments on the composer and ends the reply", async () => {
    const w = makeWorld("llama3.2:3b");
    w.catalog = [{ id: "llama3.2:3b", capabilities: ["completion"] }];
    w.answer = false;
    await w.ctl.attachVaultPicksToComposer([{ fileName: "photo.png", bytes: TINY_PNG }]);
    await w.h.engine.sendUserMessage("describe it");
    expect(w.questions).toEqual([T["attach.visionNoModelConfirm"]]);
    expect(w.h.streams).toHaveLength(0);
    expect(w.h.engine.getState().pendingAttachments.map((a) => a.fileName)).toEqual(["photo.png"]);
    expect(w.h.engine.getState().sendAlert).toEqual({ title: "Send cancelled", body: T["alert.sendCancelledBody"] });
    const reply = w.h.engine.getTranscript().activeMessages.at(-1)!;
    expect(reply.content).toBe(`**Error** — ${T["alert.sendCancelledBody"]}`);
  });

  it("OK on the switch question sends the images to the suggested vision model", async () => {
    const w = makeWorld("llama3.2:3b");
    w.catalog = [{ id: "llama3.2:3b", capabilities: ["completion"] }, { id: "qwen-vl", capabilities: ["completion", "vision"] }];
    await w.ctl.attachVaultPicksToComposer([{ fileName: "photo.png", bytes: TINY_PNG }]);
    await w.h.engine.sendUserMessage("describe it");
    expect(w.questions).toEqual(["llama3.2:3b may not accept images.\n\nSwitch to qwen-vl for this message and attach images?"]);
    expect(w.h.streams[0]!.model).toBe("qwen-vl");
    expect(lastUser(w).images).toHaveLength(1);
  });

  it("a batch with a file that fails stages none of it and says why", async () => {
    const w = makeWorld("llama3.2:3b", { decompressionLimit: 64 * 1024 });
    await w.ctl.attachVaultPicksToComposer([
      { fileName: "fine.txt", bytes: strToU8("fine") },
      { fileName: "bomb.docx", bytes: makeDocx([runText("a".repeat(1024 * 1024))]) },
    ]);
    expect(w.h.engine.getState().pendingAttachments).toEqual([]);
    expect(w.alerts).toEqual([expect.stringMatching(/^Could not attach document: The file expands to more than .* decompression bomb/)]);
    expect(w.h.engine.getState().sendStatus).toBeNull();
  });

  it("a refused PDF is explained in the user's words; the detail stays for the log", async () => {
    const w = makeWorld("llama3.2:3b");
    await w.ctl.attachVaultPicksToComposer([{ fileName: "bomb.pdf", bytes: bombPdf("short", 24 * 1024 * 1024) }]);
    expect(w.alerts).toEqual(["Could not attach document: A compressed part of the file expands more than 200 times (a decompression bomb); it was not attached."]);
    expect(w.logged).toEqual([expect.stringMatching(/^attachVaultPicksToComposer failed: .*decompression bomb; object 4 0\)/)]);
  });

  it("a picture bomb is refused in the user's words before it is decoded, and nothing is staged", async () => {
    const w = makeWorld("llama3.2:3b");
    const bomb = new Uint8Array(TINY_PNG);
    new DataView(bomb.buffer).setUint32(16, 20000);
    new DataView(bomb.buffer).setUint32(20, 20000);
    await w.ctl.attachVaultPicksToComposer([{ fileName: "bomb.png", bytes: bomb, declaredMime: "image/png" }]);
    expect(w.h.engine.getState().pendingAttachments).toEqual([]);
    expect(w.alerts).toEqual([
      "Could not attach document: This picture is 20000 × 20000 pixels, more than the 25 megapixels that can be opened safely; it was not attached.",
    ]);
  });

  it("stages a team file once", async () => {
    const w = makeWorld("llama3.2:3b");
    const ref = { fileId: "t1", fileName: "policy.md", manifest: { fileId: "t1" } as never };
    await w.ctl.attachTeamVaultToComposer(ref);
    await w.ctl.attachTeamVaultToComposer(ref);
    expect(w.h.engine.getState().pendingAttachments).toEqual([{ fileId: "t1", fileName: "policy.md", scope: "team", manifest: { fileId: "t1" } }]);
  });
});

describe("pasted pictures", () => {
  const now = new Date("2026-12-18T03:41:07.123Z");
  it.each([
    ["", "image/png", 1, 2, "Screenshot 2026-12-18T03-41-07.png"],
    ["image.png", "image/png", 2, 2, "Screenshot 2026-12-18T03-41-07-2.png"],
    ["blob", "image/jpeg", 1, 1, "Screenshot 2026-12-18T03-41-07.jpg"],
    ["", "image/webp", 1, 1, "Screenshot 2026-12-18T03-41-07.webp"],
    ["diagram.gif", "image/gif", 1, 1, "diagram.gif"],
  ])("%j (%s, %i of %i) is named %s", (name, type, pos, count, expected) => {
    expect(pastedImageName(name, type, now, pos, count)).toBe(expected);
  });

  it("takes only the pictures of a paste, each once", async () => {
    const png = new File([TINY_PNG], "image.png", { type: "image/png" });
    const text = new File(["x"], "a.txt", { type: "text/plain" });
    const item = (f: File) => ({ kind: "file", type: f.type, getAsFile: () => f }) as unknown as DataTransferItem;
    const picks = await picksFromClipboard({ files: [png, text] as unknown as FileList, items: [item(png), item(text)] as unknown as DataTransferItemList }, now);
    expect(picks.map((p) => [p.fileName, p.declaredMime, p.bytes.length])).toEqual([["Screenshot 2026-12-18T03-41-07.png", "image/png", TINY_PNG.length]]);
  });
});
