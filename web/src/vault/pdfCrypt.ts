// The standard security handler of PDF as the reader applies it to a file that opens with the
// empty user password (an owner password only): the file key (MD5 and RC4 for revisions 2 to 4,
// SHA-2 and AES for 5 and 6), the key of each object, and the stream ciphers. The check before
// reading decrypts each stream with these before it measures what the stream expands to.
// AES and SHA-2 come from the platform (`crypto.subtle`); MD5 and RC4 are here.

const MD5_SHIFT = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
const MD5_K = Int32Array.from({ length: 64 }, (_, i) => Math.floor(Math.abs(Math.sin(i + 1)) * 2 ** 32));

export function md5(data: Uint8Array): Uint8Array {
  const n = data.length;
  const padded = new Uint8Array((((n + 8) >>> 6) + 1) * 64);
  padded.set(data);
  padded[n] = 0x80;
  const view = new DataView(padded.buffer);
  view.setUint32(padded.length - 8, (n * 8) >>> 0, true);
  view.setUint32(padded.length - 4, Math.floor(n / 2 ** 29), true);
  const h = Int32Array.of(0x67452301, 0xefcdab89 | 0, 0x98badcfe | 0, 0x10325476);
  const w = new Int32Array(16);
  for (let off = 0; off < padded.length; off += 64) {
    for (let i = 0; i < 16; i++) w[i] = view.getInt32(off + i * 4, true);
    let [a, b, c, d] = h as unknown as [number, number, number, number];
    for (let i = 0; i < 64; i++) {
      let f: number;
      let g: number;
      if (i < 16) [f, g] = [(b & c) | (~b & d), i];
      else if (i < 32) [f, g] = [(d & b) | (~d & c), (5 * i + 1) & 15];
      else if (i < 48) [f, g] = [b ^ c ^ d, (3 * i + 5) & 15];
      else [f, g] = [c ^ (b | ~d), (7 * i) & 15];
      const x = (a + f + MD5_K[i]! + w[g]!) | 0;
      const s = MD5_SHIFT[(i >> 4) * 4 + (i & 3)]!;
      [a, d, c, b] = [d, c, b, (b + ((x << s) | (x >>> (32 - s)))) | 0];
    }
    h[0] = (h[0]! + a) | 0;
    h[1] = (h[1]! + b) | 0;
    h[2] = (h[2]! + c) | 0;
    h[3] = (h[3]! + d) | 0;
  }
  const out = new Uint8Array(16);
  const ov = new DataView(out.buffer);
  for (let i = 0; i < 4; i++) ov.setInt32(i * 4, h[i]!, true);
  return out;
}

export function rc4(key: Uint8Array, data: Uint8Array): Uint8Array {
  const s = Uint8Array.from({ length: 256 }, (_, i) => i);
  for (let i = 0, j = 0; i < 256; i++) {
    j = (j + s[i]! + key[i % key.length]!) & 0xff;
    [s[i], s[j]] = [s[j]!, s[i]!];
  }
  const out = new Uint8Array(data.length);
  for (let k = 0, a = 0, b = 0; k < data.length; k++) {
    a = (a + 1) & 0xff;
    b = (b + s[a]!) & 0xff;
    [s[a], s[b]] = [s[b]!, s[a]!];
    out[k] = data[k]! ^ s[(s[a]! + s[b]!) & 0xff]!;
  }
  return out;
}

const subtle = () => globalThis.crypto.subtle;
const aesKey = (key: Uint8Array) => subtle().importKey("raw", key as BufferSource, "AES-CBC", false, ["encrypt", "decrypt"]);

/** AES-CBC over whole blocks, without padding. */
async function aesCbcEncrypt(key: Uint8Array, iv: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  const out = await subtle().encrypt({ name: "AES-CBC", iv: iv as BufferSource }, await aesKey(key), data as BufferSource);
  return new Uint8Array(out, 0, data.length);
}

/**
 * AES-CBC decryption of whole blocks, without a padding check: the platform insists on valid
 * padding, so one block that decrypts to a full block of padding is added behind the data.
 */
async function aesCbcDecrypt(key: Uint8Array, iv: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  if (data.length === 0) return new Uint8Array(0);
  const tail = await aesCbcEncrypt(key, data.subarray(data.length - 16), new Uint8Array(16).fill(16));
  const whole = new Uint8Array(data.length + 16);
  whole.set(data);
  whole.set(tail, data.length);
  return new Uint8Array(await subtle().decrypt({ name: "AES-CBC", iv: iv as BufferSource }, await aesKey(key), whole as BufferSource));
}

/** A stream's data as the reader decrypts it with AES: a 16-byte IV first, padding taken off when it is well formed. */
export async function aesStream(key: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  if (data.length < 16) return new Uint8Array(0);
  const body = data.subarray(16, 16 + Math.floor((data.length - 16) / 16) * 16);
  const out = await aesCbcDecrypt(key, data.subarray(0, 16), body);
  if (out.length === 0) return out;
  const pad = out[out.length - 1]!;
  if (pad > 16 || out.subarray(out.length - pad).some((b) => b !== pad)) return out;
  return out.subarray(0, out.length - pad);
}

const sha = async (alg: "SHA-256" | "SHA-384" | "SHA-512", data: Uint8Array) => new Uint8Array(await subtle().digest(alg, data as BufferSource));

const PAD = Uint8Array.from([
  0x28, 0xbf, 0x4e, 0x5e, 0x4e, 0x75, 0x8a, 0x41, 0x64, 0x00, 0x4e, 0x56, 0xff, 0xfa, 0x01, 0x08, 0x2e, 0x2e, 0x00, 0xb6, 0xd0, 0x68, 0x3e, 0x80, 0x2f, 0x0c,
  0xa9, 0xfe, 0x64, 0x53, 0x69, 0x7a,
]);

const concat = (...parts: Uint8Array[]) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const equal = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((x, i) => x === b[i]);

/** The facts of a standard security dictionary the file key is made from. */
export interface StandardSecurity {
  /** /V: 1, 2, 4 or 5. */
  v: number;
  /** /R. */
  r: number;
  /** The key length in bits. */
  keyBits: number;
  o: Uint8Array;
  u: Uint8Array;
  ue: Uint8Array;
  p: number;
  /** Whether the metadata is encrypted, as the key derivation of revision 4 counts it. */
  encryptMetadata: boolean;
  /** The first string of the trailer's /ID. */
  fileId: Uint8Array;
}

/** Revisions 2 to 4: the key made with the empty password, or null when the user password is not empty. */
function rc4FileKey(s: StandardSecurity): Uint8Array | null {
  const tail = s.r >= 4 && !s.encryptMetadata ? Uint8Array.of(0xff, 0xff, 0xff, 0xff) : new Uint8Array(0);
  const p = Uint8Array.of(s.p & 0xff, (s.p >> 8) & 0xff, (s.p >> 16) & 0xff, (s.p >>> 24) & 0xff);
  let hash = md5(concat(PAD, s.o.subarray(0, 32), p, s.fileId, tail));
  const n = s.keyBits >> 3;
  if (s.r >= 3) for (let i = 0; i < 50; i++) hash = md5(hash.subarray(0, n));
  const key = hash.subarray(0, n);
  let check: Uint8Array;
  if (s.r >= 3) {
    check = rc4(key, md5(concat(PAD, s.fileId)));
    for (let j = 1; j <= 19; j++)
      check = rc4(
        key.map((b) => b ^ j),
        check,
      );
  } else check = rc4(key, PAD);
  return equal(check, s.u.subarray(0, check.length)) ? key : null;
}

/** The hash of revision 6 (revision 5 takes plain SHA-256), for the empty password and no owner bytes. */
async function hashR6(input: Uint8Array): Promise<Uint8Array> {
  let k = await sha("SHA-256", input);
  let e: Uint8Array = new Uint8Array(0);
  for (let i = 0; i < 64 || e[e.length - 1]! > i - 32; i++) {
    const k1 = new Uint8Array(k.length * 64);
    for (let j = 0; j < 64; j++) k1.set(k, j * k.length);
    e = await aesCbcEncrypt(k.subarray(0, 16), k.subarray(16, 32), k1);
    const pick = e.subarray(0, 16).reduce((sum, b) => sum + b, 0) % 3;
    k = await sha(pick === 0 ? "SHA-256" : pick === 1 ? "SHA-384" : "SHA-512", e);
  }
  return k.subarray(0, 32);
}

/** Revisions 5 and 6: the key held in /UE, or null when the user password is not empty. */
async function aesFileKey(s: StandardSecurity): Promise<Uint8Array | null> {
  const hash = (input: Uint8Array) => (s.r === 6 ? hashR6(input) : sha("SHA-256", input));
  if (s.u.length < 48 || !equal(await hash(s.u.subarray(32, 40)), s.u.subarray(0, 32))) return null;
  const key = await aesCbcDecrypt(await hash(s.u.subarray(40, 48)), new Uint8Array(16), s.ue.subarray(0, Math.floor(s.ue.length / 16) * 16));
  return key.length === 32 ? key : null;
}

/** The file key the reader derives with the empty password; null when the file needs a real one. */
export async function emptyPasswordKey(s: StandardSecurity): Promise<Uint8Array | null> {
  if (s.v === 5) return aesFileKey(s);
  const key = rc4FileKey(s);
  if (key && s.v === 4 && key.length < 16) {
    const padded = new Uint8Array(16);
    padded.set(key);
    return padded;
  }
  return key;
}

/** The key of one object, for RC4 or (with `aes`) AES-128. */
export function objectKey(fileKey: Uint8Array, num: number, gen: number, aes: boolean): Uint8Array {
  const salt = aes ? Uint8Array.of(0x73, 0x41, 0x6c, 0x54) : new Uint8Array(0);
  const ids = Uint8Array.of(num & 0xff, (num >> 8) & 0xff, (num >> 16) & 0xff, gen & 0xff, (gen >> 8) & 0xff);
  return md5(concat(fileKey, ids, salt)).subarray(0, Math.min(fileKey.length + 5, 16));
}
