import { afterEach, describe, expect, it, vi } from "vitest";
import { imageSize, MAX_DECODE_PIXELS, prepareImage } from "./images";

// Headers only: a picture's size is read from them before anything is decoded.
function png(width: number, height: number, extra = 0): Uint8Array {
  const b = new Uint8Array(33 + extra);
  b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  new DataView(b.buffer).setUint32(16, width);
  new DataView(b.buffer).setUint32(20, height);
  return b;
}
function gif(width: number, height: number): Uint8Array {
  const b = new Uint8Array(16);
  b.set([0x47, 0x49, 0x46, 0x38, 0x39, 0x61]);
  new DataView(b.buffer).setUint16(6, width, true);
  new DataView(b.buffer).setUint16(8, height, true);
  return b;
}
function webpVp8x(width: number, height: number): Uint8Array {
  const b = new Uint8Array(32);
  b.set([0x52, 0x49, 0x46, 0x46, 0, 0, 0, 0, 0x57, 0x45, 0x42, 0x50, 0x56, 0x50, 0x38, 0x58]);
  const w = width - 1, h = height - 1;
  b.set([w & 255, (w >> 8) & 255, (w >> 16) & 255, h & 255, (h >> 8) & 255, (h >> 16) & 255], 24);
  return b;
}
function jpeg(width: number, height: number): Uint8Array {
  const b = new Uint8Array(32);
  b.set([0xff, 0xd8, 0xff, 0xc0, 0, 17, 8]);
  new DataView(b.buffer).setUint16(7, height);
  new DataView(b.buffer).setUint16(9, width);
  return b;
}
function bmp(width: number, height: number): Uint8Array {
  const b = new Uint8Array(54);
  b.set([0x42, 0x4d]);
  new DataView(b.buffer).setInt32(18, width, true);
  new DataView(b.buffer).setInt32(22, -height, true); // top-down rows
  return b;
}

describe("picture bombs", () => {
  const decode = vi.fn(async () => {
    throw new Error("decoded");
  });
  afterEach(() => {
    decode.mockClear();
    vi.unstubAllGlobals();
  });

  it.each([
    ["PNG", png],
    ["GIF", gif],
    ["WebP", webpVp8x],
    ["JPEG", jpeg],
    ["BMP", bmp],
  ])("a %s whose header names more than 25 megapixels is refused before it is decoded", async (_kind, make) => {
    vi.stubGlobal("createImageBitmap", decode);
    expect(MAX_DECODE_PIXELS).toBe(25_000_000);
    // 5000 × 5000 is the budget exactly: decoded (re-encoding is tried); one row more is refused.
    expect(imageSize(make(5000, 5000))).toEqual({ width: 5000, height: 5000 });
    await prepareImage({ bytes: make(5000, 5000), mime: "image/png" });
    expect(decode).toHaveBeenCalledTimes(1);
    expect(await prepareImage({ bytes: make(5000, 5001), mime: "image/png" })).toBeNull();
    expect(await prepareImage({ bytes: make(20000, 20000), mime: "image/png" })).toBeNull();
    expect(decode).toHaveBeenCalledTimes(1);
  });

  it("a small picture within the limits is kept as it is; one whose header tells no size is not decoded", async () => {
    vi.stubGlobal("createImageBitmap", decode);
    const small = png(800, 600);
    expect(await prepareImage({ bytes: small, mime: "image/png" })).toEqual({ bytes: small, mime: "image/png" });
    const unknown = new TextEncoder().encode('<svg xmlns="http://www.w3.org/2000/svg" width="100000" height="100000"/>');
    expect(await prepareImage({ bytes: unknown, mime: "image/svg+xml" })).toBeNull();
    expect(decode).not.toHaveBeenCalled();
  });
});
