// A picture of the Xvfb screen: `xwd -root` (the WebDriver screenshot endpoint hangs under
// Xvfb here), turned into a PNG file.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

const shiftOf = (mask) => (mask === 0 ? 0 : 31 - Math.clz32(mask & -mask));

/** An XWD image (true colour, 24 or 32 bits per pixel, as Xvfb writes it) as PNG bytes. */
export function xwdToPng(xwd) {
  const f = (i) => xwd.readUInt32BE(i * 4);
  const [headerSize, , format, , width, height, , byteOrder, , , , bpp, bytesPerLine] = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12].map(f);
  const [redMask, greenMask, blueMask] = [14, 15, 16].map(f);
  const ncolors = f(19);
  if (format !== 2 || (bpp !== 32 && bpp !== 24)) throw new Error(`unsupported XWD image (format ${format}, ${bpp} bits per pixel)`);
  const data = headerSize + ncolors * 12;
  const step = bpp / 8;
  const rows = Buffer.alloc(height * (1 + width * 3));
  let o = 0;
  for (let y = 0; y < height; y++) {
    rows[o++] = 0;
    for (let x = 0; x < width; x++) {
      const at = data + y * bytesPerLine + x * step;
      let px = 0;
      for (let b = 0; b < step; b++) px |= xwd[at + (byteOrder === 0 ? b : step - 1 - b)] << (8 * b);
      px >>>= 0;
      rows[o++] = (px & redMask) >>> shiftOf(redMask);
      rows[o++] = (px & greenMask) >>> shiftOf(greenMask);
      rows[o++] = (px & blueMask) >>> shiftOf(blueMask);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** Saves the whole screen as a PNG under the artefacts folder; answers the file's path. */
export function saveScreen(name) {
  const dir = process.env.VELMORA_E2E_ARTIFACTS ?? path.join(path.dirname(new URL(import.meta.url).pathname), "..", "out");
  fs.mkdirSync(dir, { recursive: true });
  const xwd = execFileSync("xwd", ["-root", "-silent"], { maxBuffer: 64 * 1024 * 1024 });
  const file = path.join(dir, name);
  fs.writeFileSync(file, xwdToPng(xwd));
  return file;
}
