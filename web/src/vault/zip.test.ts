// The ZIP reader on archives written byte by byte: every length field it reads (name, extra and
// comment in the directory; name and extra in the local header), an archive comment up to its
// largest size, the first of two entries with one name, each compression method, and each
// kind of damage.
import { describe, expect, test } from "vitest";
import { deflateSync } from "fflate";
import { DecompressionBudget } from "./inflate";
import { ZipReader } from "./zip";

interface Entry {
  name: string;
  data: Uint8Array;
  method?: number; // 0 stored, 8 deflated (default), other values as they are
  localExtra?: number;
  centralExtra?: number;
  comment?: number;
}

const utf8 = (s: string) => new TextEncoder().encode(s);

function zip(entries: Entry[], archiveComment = 0): Uint8Array {
  const out: number[] = [];
  const u16 = (v: number) => out.push(v & 0xff, (v >> 8) & 0xff);
  const u32 = (v: number) => out.push(v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, (v >>> 24) & 0xff);
  const bytes = (b: Uint8Array | number[]) => out.push(...b);
  const at: number[] = [];
  const packed = entries.map((e) => ((e.method ?? 8) === 8 ? deflateSync(e.data) : e.data));
  entries.forEach((e, i) => {
    at.push(out.length);
    u32(0x04034b50), u16(20), u16(0), u16(e.method ?? 8), u32(0), u32(0);
    u32(packed[i]!.length), u32(e.data.length), u16(utf8(e.name).length), u16(e.localExtra ?? 0);
    bytes(utf8(e.name)), bytes(new Array(e.localExtra ?? 0).fill(0x55)), bytes(packed[i]!);
  });
  const dir = out.length;
  entries.forEach((e, i) => {
    u32(0x02014b50), u16(20), u16(20), u16(0), u16(e.method ?? 8), u32(0), u32(0);
    u32(packed[i]!.length), u32(e.data.length), u16(utf8(e.name).length), u16(e.centralExtra ?? 0), u16(e.comment ?? 0);
    u16(0), u16(0), u32(0), u32(at[i]!);
    bytes(utf8(e.name)), bytes(new Array(e.centralExtra ?? 0).fill(0x66)), bytes(new Array(e.comment ?? 0).fill(0x77));
  });
  const dirSize = out.length - dir;
  u32(0x06054b50), u16(0), u16(0), u16(entries.length), u16(entries.length), u32(dirSize), u32(dir), u16(archiveComment);
  bytes(new Array(archiveComment).fill(0x20));
  return new Uint8Array(out);
}

const text = (r: ZipReader, name: string) => r.readText(name);

describe("ZIP reader", () => {
  test("stored and deflated entries with every length field in use", () => {
    const budget = new DecompressionBudget(1_000);
    const r = new ZipReader(
      zip([
        { name: "word/document.xml", data: utf8("<w:t>deflated</w:t>"), localExtra: 9, centralExtra: 5, comment: 7 },
        { name: "stored.txt", data: utf8("stored bytes"), method: 0, localExtra: 3, centralExtra: 11, comment: 2 },
        { name: "last.txt", data: utf8("the last one") },
      ]),
      budget,
    );
    expect([...r.entries.keys()]).toEqual(["word/document.xml", "stored.txt", "last.txt"]);
    expect(text(r, "word/document.xml")).toBe("<w:t>deflated</w:t>");
    expect(text(r, "stored.txt")).toBe("stored bytes");
    expect(text(r, "last.txt")).toBe("the last one");
    // Stored bytes count against the budget like unpacked ones.
    expect(budget.remaining).toBe(1_000 - 19 - 12 - 12);
    expect(r.has("missing.txt")).toBe(false);
    expect(r.read("missing.txt")).toBeNull();
    expect(r.readText("missing.txt")).toBeNull();
  });

  test.each([0, 1, 65_535])("an archive comment of %i bytes", (n) => {
    const r = new ZipReader(zip([{ name: "a.txt", data: utf8("a") }], n), new DecompressionBudget());
    expect(text(r, "a.txt")).toBe("a");
  });

  test("an archive with no entries reads as empty", () => {
    expect(new ZipReader(zip([]), new DecompressionBudget()).entries.size).toBe(0);
  });

  test("of two entries with one name the first is read", () => {
    const r = new ZipReader(zip([{ name: "x", data: utf8("first") }, { name: "x", data: utf8("second") }]), new DecompressionBudget());
    expect(text(r, "x")).toBe("first");
  });

  test("a stored entry over the budget is refused", () => {
    const r = new ZipReader(zip([{ name: "big", data: new Uint8Array(101), method: 0 }]), new DecompressionBudget(100));
    expect(() => r.read("big")).toThrow("decompression bomb");
  });

  test.each([
    ["not a ZIP at all", () => utf8("plain text, long enough to hold a directory end record"), "not a ZIP file"],
    ["an end record beyond the longest comment", () => new Uint8Array([...zip([{ name: "a", data: utf8("a") }]), ...new Array(65_536).fill(0)]), "not a ZIP file"],
    ["a directory that points past the end", () => {
      const z = zip([{ name: "a", data: utf8("a") }]);
      new DataView(z.buffer).setUint32(z.length - 6, z.length - 30, true);
      return z;
    }, "damaged ZIP directory"],
    ["a directory that points at the last two bytes", () => {
      const z = zip([{ name: "a", data: utf8("a") }]);
      new DataView(z.buffer).setUint32(z.length - 6, z.length - 2, true);
      return z;
    }, "damaged ZIP directory"],
    ["a directory entry without its signature", () => {
      const z = zip([{ name: "a", data: utf8("a") }]);
      const dir = new DataView(z.buffer).getUint32(z.length - 6, true);
      z[dir] = 0;
      return z;
    }, "damaged ZIP directory"],
  ] as [string, () => Uint8Array, string][])("%s", (_name, make, message) => {
    expect(() => new ZipReader(make(), new DecompressionBudget())).toThrow(message);
  });

  test.each([
    ["a local header without its signature", (z: Uint8Array) => (z[0] = 0), "damaged ZIP entry"],
    ["a local header that points past the end", (z: Uint8Array) => {
      const dir = new DataView(z.buffer).getUint32(z.length - 6, true);
      new DataView(z.buffer).setUint32(dir + 42, z.length - 29, true);
    }, "damaged ZIP entry"],
    ["a local header at the last two bytes", (z: Uint8Array) => {
      const dir = new DataView(z.buffer).getUint32(z.length - 6, true);
      new DataView(z.buffer).setUint32(dir + 42, z.length - 2, true);
    }, "damaged ZIP entry"],
  ] as [string, (z: Uint8Array) => void, string][])("%s", (_name, damage, message) => {
    const z = zip([{ name: "a", data: utf8("a") }]);
    damage(z);
    expect(() => new ZipReader(z, new DecompressionBudget()).read("a")).toThrow(message);
  });

  test("another compression method is named; a size past the end reads what is there", () => {
    const r = new ZipReader(zip([{ name: "bz", data: utf8("x"), method: 12 }]), new DecompressionBudget());
    expect(() => r.read("bz")).toThrow("unsupported ZIP compression 12");
    const z = zip([{ name: "s", data: utf8("stored"), method: 0 }]);
    const dir = new DataView(z.buffer).getUint32(z.length - 6, true);
    new DataView(z.buffer).setUint32(dir + 20, 1_000_000, true);
    const cut = new ZipReader(z, new DecompressionBudget()).read("s")!;
    expect(new TextDecoder().decode(cut).startsWith("stored")).toBe(true);
    expect(cut.length).toBe(z.length - 30 - 1); // up to the end of the file, no further
  });
});

describe("records that end at the file's last byte", () => {
  // Both records are placed in the archive comment, the only part of a ZIP file after its end record.
  test("a directory entry as the file's last 46 bytes is read", () => {
    const z = zip([{ name: "a", data: utf8("kept") }], 46);
    const view = new DataView(z.buffer);
    const dir = view.getUint32(z.length - 46 - 6, true);
    z.copyWithin(z.length - 46, dir, dir + 46);
    view.setUint16(z.length - 46 + 28, 0, true); // no name: it would lie past the end
    view.setUint32(z.length - 46 - 6, z.length - 46, true);
    const r = new ZipReader(z, new DecompressionBudget());
    expect([...r.entries.keys()]).toEqual([""]);
    expect(r.readText("")).toBe("kept");
  });

  test("a local header as the file's last 30 bytes is read as an empty entry", () => {
    const z = zip([{ name: "e", data: new Uint8Array(0), method: 0 }], 30);
    const view = new DataView(z.buffer);
    z.fill(0, z.length - 30);
    view.setUint32(z.length - 30, 0x04034b50, true);
    const dir = view.getUint32(z.length - 30 - 6, true);
    view.setUint32(dir + 42, z.length - 30, true);
    expect(new ZipReader(z, new DecompressionBudget()).readText("e")).toBe("");
  });
});
