// The decompression budget of one file, at its edges: output at the limit and one byte past it,
// the budget shared by every part of the file and by stored parts, each input format, output
// that arrives in many pieces, and damaged or empty input.
import { describe, expect, test, vi } from "vitest";
import { deflateSync, gzipSync, zlibSync } from "fflate";
import { DecompressionBudget, DecompressionLimitError } from "./inflate";

// Text that compresses well but not to nothing: many output pieces from a small input.
const text = (n: number) => new TextEncoder().encode(Array.from({ length: n }, (_, i) => String.fromCharCode(97 + ((i * 7) % 26))).join(""));
// Byte-for-byte equality (the decoder's arrays may come from another realm than the test's).
const same = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((x, i) => x === b[i]);
const limitError = (f: () => unknown) => {
  try {
    f();
  } catch (e) {
    return e instanceof DecompressionLimitError ? e.message : `other: ${String(e)}`;
  }
  return "no error";
};

describe("decompression budget", () => {
  test.each([
    ["raw", deflateSync],
    ["zlib", zlibSync],
    ["gzip", gzipSync],
  ] as const)("%s: exactly the limit unpacks, one byte more does not", (format, pack) => {
    const plain = text(10_000);
    expect(same(new DecompressionBudget(10_000).inflate(pack(plain), format), plain)).toBe(true);
    expect(limitError(() => new DecompressionBudget(9_999).inflate(pack(plain), format))).toBe(
      "The file expands to more than 0 MB when unpacked (a decompression bomb); it was not attached.",
    );
  });

  test("a format read as another is refused as damaged, not unpacked", () => {
    const plain = text(1_000);
    for (const [format, packed] of [
      ["raw", zlibSync(plain)],
      ["zlib", gzipSync(plain)],
      ["gzip", deflateSync(plain)],
    ] as const) {
      expect(() => new DecompressionBudget().inflate(packed, format), format).toThrow();
    }
  });

  test("every part of a file and every stored part takes from one budget", () => {
    const budget = new DecompressionBudget(25_000);
    expect(budget.inflate(deflateSync(text(10_000)), "raw")).toHaveLength(10_000);
    expect(budget.remaining).toBe(15_000);
    budget.take(5_000);
    expect(budget.remaining).toBe(10_000);
    expect(budget.inflate(zlibSync(text(10_000)), "zlib")).toHaveLength(10_000);
    expect(budget.remaining).toBe(0);
    budget.take(0);
    expect(limitError(() => budget.take(1))).not.toBe("no error");
    expect(limitError(() => new DecompressionBudget(100).take(101))).not.toBe("no error");
    expect(limitError(() => new DecompressionBudget(100).inflate(deflateSync(text(101)), "raw"))).not.toBe("no error");
  });

  test("a large input in many slices and many output pieces comes out whole", () => {
    // Stored blocks: the input is as long as the output, so it goes in many slices.
    for (const n of [32_763, 32_764, 100_000, 300_000]) {
      const plain = text(n);
      const stored = deflateSync(plain, { level: 0 });
      expect(same(new DecompressionBudget().inflate(stored, "raw"), plain), `${n} stored bytes`).toBe(true);
    }
    const big = text(3_000_000);
    expect(same(new DecompressionBudget().inflate(gzipSync(big), "gzip"), big)).toBe(true);
  });

  test("the default limit is 128 MB and is named in the message", () => {
    expect(new DecompressionBudget().remaining).toBe(128 * 1024 * 1024);
    expect(limitError(() => new DecompressionBudget(2 * 1024 * 1024).take(3 * 1024 * 1024))).toBe(
      "The file expands to more than 2 MB when unpacked (a decompression bomb); it was not attached.",
    );
  });

  test("cut-off input is damaged, also when it ends on a slice boundary", () => {
    // Random bytes do not compress: the packed form is as long, so it is cut inside the data.
    const noise = new Uint8Array(100_000);
    for (let at = 0; at < noise.length; at += 65_536) crypto.getRandomValues(noise.subarray(at, at + 65_536));
    const packed = gzipSync(noise);
    for (const cut of [packed.length - 100, 32_768, 16_384]) {
      expect(() => new DecompressionBudget().inflate(packed.subarray(0, cut), "gzip"), `cut at ${cut}`).toThrow();
    }
  });
});

describe("the refusal and the decoder's loading", () => {
  test("the refusal names the user's text, its figure in MB and its own kind; what was spent is counted", () => {
    const budget = new DecompressionBudget(3 * 1024 * 1024);
    budget.take(1024);
    expect(budget.inflate(deflateSync(text(2_000)), "raw")).toHaveLength(2_000);
    expect(budget.spent).toBe(3_024);
    let err: unknown;
    try {
      budget.take(3 * 1024 * 1024);
    } catch (e) {
      err = e;
    }
    expect(err).toBeInstanceOf(DecompressionLimitError);
    const refusal = err as DecompressionLimitError;
    expect([refusal.name, refusal.kind, refusal.textKey, refusal.textValues, refusal.limit]).toEqual([
      "DecompressionLimitError",
      "bomb_size",
      "alert.attachBombSizeBody",
      { mb: 3 },
      3 * 1024 * 1024,
    ]);
    expect(budget.spent).toBe(3_024);
  });

  test("empty raw input unpacks to nothing", () => {
    expect(new DecompressionBudget().inflate(new Uint8Array(0), "raw")).toHaveLength(0);
  });

  test("a decoder that failed to load is loaded again by the next file; unpacking before it loads is refused by name", async () => {
    vi.resetModules();
    vi.doMock("fflate", () => {
      throw new Error("chunk failed to load");
    });
    const fresh = await import("./inflate");
    try {
      expect(() => new fresh.DecompressionBudget().inflate(new Uint8Array(1), "raw")).toThrow("The decompressor was used before loadDecompressor() finished.");
      await expect(fresh.loadDecompressor()).rejects.toThrow();
      vi.doUnmock("fflate");
      await fresh.loadDecompressor();
      expect(fresh.isDecompressionLimitError(new fresh.DecompressionLimitError(1))).toBe(true);
      expect(new fresh.DecompressionBudget().inflate(deflateSync(text(10)), "raw")).toHaveLength(10);
    } finally {
      vi.doUnmock("fflate");
      vi.resetModules();
    }
  });
});
