import { describe, expect, it } from "vitest";
import { buildSharedContextBlock, chooseExcerpts, sharedContextForSend } from "./block";
import { buildChunkIndex, packSlug, SharedContextStore, type SharedContextItem, type SharedContextPack, type SharedContextVolume } from "./packs";

/** The data folder as a map of files; folders are implied by the paths below them. */
function memoryVolume() {
  const files = new Map<string, string>();
  const dirs = new Set<string>();
  const under = (dir: string) => [...files.keys(), ...dirs].filter((p) => p.startsWith(`${dir}/`));
  const volume: SharedContextVolume = {
    listNames: async (relDir) => [...new Set(under(relDir).map((p) => p.slice(relDir.length + 1).split("/")[0]!))].sort(),
    readUtf8: async (p) => files.get(p) ?? null,
    writeUtf8: async (p, c) => void files.set(p, c),
    mkdir: async (d) => void dirs.add(d),
    exists: async (p) => files.has(p) || dirs.has(p) || under(p).length > 0,
    isDirectory: async (p) => dirs.has(p) || under(p).length > 0,
    removeFile: async (p) => files.delete(p),
    renameDir: async (from, to) => {
      if (files.has(to) || dirs.has(to) || under(to).length > 0) throw new Error("File exists (os error 17)");
      for (const p of under(from)) {
        if (files.has(p)) {
          files.set(to + p.slice(from.length), files.get(p)!);
          files.delete(p);
        } else {
          dirs.add(to + p.slice(from.length));
        }
        dirs.delete(p);
      }
      dirs.delete(from);
      dirs.add(to);
    },
  };
  return { files, volume };
}

let ids = 0;
const clock = { now: () => 1_700_000_000_000, uuid: () => `id-${++ids}` };
const note = (title: string, body: string, pinned = false) => ({ kind: "note" as const, title, pinned, note: { body } });

describe("pack slugs", () => {
  it.each([
    [["Work & Play"], "work-play"],
    [["work--play"], "work-play"],
    [["Work/Play"], "work-play"],
    [["  work   play "], "work-play"],
    [["Work", "Team A"], "work__team-a"],
    [["项目"], "x"],
    [["A", "B", "C"], "a__b"],
    [[], null],
  ])("%j has the slug %j", (path, slug) => {
    expect(packSlug(path)).toBe(slug);
  });
});

describe("pack store", () => {
  it("writes the manifest, item and chunk files exactly, and refuses a path with ..", async () => {
    const { files, volume } = memoryVolume();
    const store = new SharedContextStore(volume, clock);
    ids = 0;
    const item = await store.addItem(["Work"], note("Style", "Use metric units."));
    expect([...files.keys()].sort()).toEqual([
      "shared-context/work/.chunks/id-2.json",
      "shared-context/work/items/id-2.json",
      "shared-context/work/manifest.json",
    ]);
    expect(files.get("shared-context/work/manifest.json")).toBe(
      `${JSON.stringify({ schemaVersion: 1, id: "id-1", categoryPath: ["Work"], title: "Work", createdAt: 1_700_000_000_000, updatedAt: 1_700_000_000_000, items: [item] }, null, 2)}\n`,
    );
    expect(JSON.parse(files.get("shared-context/work/.chunks/id-2.json")!)).toEqual({
      itemId: "id-2",
      ingestVersion: 1,
      chunks: [{ chunkId: "id-2-c0", itemId: "id-2", text: "Use metric units.", charStart: 0, charEnd: 17 }],
    });
    await expect(store.addItem(["Work"], { ...note("x", "y"), id: "../../escape" })).rejects.toThrow("refusing path outside shared-context/");
    await expect(store.ensurePack([" / "])).rejects.toThrow("shared context requires a conversation folder");
  });

  it("removing an item deletes its two files and drops it from the manifest", async () => {
    const { files, volume } = memoryVolume();
    const store = new SharedContextStore(volume, clock);
    const a = await store.addItem(["Work"], note("A", "alpha"));
    const b = await store.addItem(["Work"], note("B", "beta"));
    await store.removeItem(["Work"], a.id);
    expect((await store.readPack(["Work"]))!.items.map((i) => i.id)).toEqual([b.id]);
    expect([...files.keys()].filter((k) => k.includes(a.id))).toEqual([]);
    await expect(store.removeItem(["Home"], a.id)).rejects.toThrow("shared context pack not found");
    await expect(store.updateItem(["Work"], a.id, { pinned: true })).rejects.toThrow("shared context item not found");
  });

  it("a rename that changes the slug moves the pack; the manifest follows; a taken slug is refused", async () => {
    const { files, volume } = memoryVolume();
    const store = new SharedContextStore(volume, clock);
    await store.addItem(["Work"], note("A", "alpha"));
    await store.addItem(["Work", "Team A"], note("B", "beta"));
    await store.addItem(["Home"], note("C", "gamma"));
    expect(await store.remapAfterRename(["Work"], "Job")).toBe(2);
    expect([...new Set([...files.keys()].map((k) => k.split("/")[1]))].sort()).toEqual(["home", "job", "job__team-a"]);
    expect((await store.readPack(["Job", "Team A"]))!.categoryPath).toEqual(["Job", "Team A"]);
    // Letter case alone: the same slug, only the manifest changes.
    expect(await store.remapAfterRename(["Job"], "JOB")).toBe(2);
    expect((await store.readPack(["job"]))!.title).toBe("JOB");
    await expect(store.remapAfterRename(["Home"], "Job")).rejects.toThrow("shared context already exists at job");
    // Moving a folder under another keeps its name; its subfolder's pack follows.
    expect(await store.remapAfterFolderMove(["JOB"], ["Home"])).toBe(2);
    expect((await store.readPack(["Home", "JOB"]))!.items.map((i) => i.title)).toEqual(["A"]);
    expect((await store.readPack(["Home", "Team A"]))!.items.map((i) => i.title)).toEqual(["B"]);
  });
});

function pack(path: string[], items: Array<Partial<SharedContextItem> & { title: string; body: string }>): SharedContextPack {
  return {
    schemaVersion: 1,
    id: path.join("/"),
    categoryPath: path,
    title: path.at(-1)!,
    createdAt: 0,
    updatedAt: 0,
    items: items.map((i, n) => ({ id: `${path.join("-")}-${n}`, kind: "note", pinned: false, createdAt: 0, updatedAt: 0, note: { body: i.body }, ...i })),
  };
}
const indexes = (packs: SharedContextPack[]) => new Map(packs.flatMap((p) => p.items.map((i) => [i.id, buildChunkIndex(i)] as const)));

describe("shared context block", () => {
  it("a pinned note of 9,000 characters keeps its first 2,500 followed by …", () => {
    const packs = [pack(["Work"], [{ title: "Long", body: "a".repeat(9000), pinned: true }])];
    const block = buildSharedContextBlock(packs, indexes(packs), "anything");
    expect(block.contextMarkdown).toContain(`### Long\n_Long_\n\n${"a".repeat(2500)}\n…\n`);
    expect(block.contextMarkdown).not.toContain("a".repeat(2501));
    expect(block.truncated).toBe(false);
  });

  it("pinned sections over 10,000 characters end truncated and leave no room for excerpts", () => {
    const packs = [
      pack(
        ["Work"],
        [
          ...Array.from({ length: 5 }, (_, i) => ({ title: `Pinned ${i}`, body: String(i).repeat(2400), pinned: true })),
          { title: "Loose", body: "pinned context budget" },
        ],
      ),
    ];
    const block = buildSharedContextBlock(packs, indexes(packs), "budget");
    expect(block.truncated).toBe(true);
    expect(block.contextMarkdown.trimEnd().endsWith("_…pinned context truncated_")).toBe(true);
    expect(block.contextMarkdown).not.toContain("## Used when relevant");
    expect(block.contextMarkdown).toContain("### Pinned 4");
    expect(block.contextMarkdown).not.toContain("4".repeat(400));
    expect(block.pinnedChars).toBeLessThanOrEqual(10_000);
  });

  it("the parent folder's pack comes first; excerpts are chosen by their terms", () => {
    const packs = [
      pack(["Work"], [{ title: "Parent rule", body: "Always answer in metric.", pinned: true }]),
      pack(["Work", "A"], [
        { title: "Own rule", body: "Team A ships on Fridays.", pinned: true },
        { title: "Deploys", body: "Deployment checklist: run migrations first." },
        { title: "Lunch", body: "Pizza on Tuesdays." },
      ]),
    ];
    const text = buildSharedContextBlock(packs, indexes(packs), "how do we run the deployment?").contextMarkdown;
    expect(text.indexOf("## Always included — Work\n")).toBeLessThan(text.indexOf("## Always included — Work → A"));
    expect(text).toContain("## Used when relevant\n\n### Excerpt — Deploys\n\nDeployment checklist: run migrations first.\n");
    expect(text).not.toContain("Pizza");
    expect(text.startsWith("# Shared context (folder)\n\nLasting facts bound to this conversation’s folders.")).toBe(true);
  });

  it.each([
    ["terms of 4+ characters weigh 3, shorter ones 1; ties by start", "db deploy", ["deploy db", "deploy only", "db only"]],
    ["no terms: the first chunks in item order", "?!", ["db only", "deploy only", "deploy db"]],
  ])("%s", (_n, query, expected) => {
    const make = (id: string, text: string, charStart: number) => ({ itemId: id, ingestVersion: 1 as const, chunks: [{ chunkId: `${id}-c0`, itemId: id, text, charStart, charEnd: charStart + text.length }] });
    const picked = chooseExcerpts(query, [make("a", "db only", 0), make("b", "deploy only", 5), make("c", "deploy db", 9)]);
    expect(picked.map((c) => c.text)).toEqual(expected);
  });

  it("for a send: status counts and the chip label; a chat with no folder gets nothing", async () => {
    const { volume } = memoryVolume();
    const store = new SharedContextStore(volume, clock);
    await store.addItem(["Work"], note("Parent", "metric", true));
    await store.addItem(["Work", "A"], note("Own", "fridays", true));
    await store.ensurePack(["Work", "B"]);
    const r = await sharedContextForSend(store, ["Work", "A"], "hello");
    expect([r.itemCount, r.packCount, r.chipLabel, r.statusKey]).toEqual([2, 2, "Work · A", "status.sharedContextUsing"]);
    const none = await sharedContextForSend(store, ["Work", "B"], "hello");
    expect([none.packCount, none.chipLabel]).toEqual([1, "Work"]);
    expect((await sharedContextForSend(store, [], "hello")).contextMarkdown).toBe("");
  });
});
