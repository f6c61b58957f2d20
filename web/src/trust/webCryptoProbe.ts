// Start-up probe of the web view's cryptography: the trust checks need Ed25519 verification
// and SHA-512 (and SHA-256). A missing algorithm is reported once, by name, instead of every
// signed document failing later as a "bad signature".
import { trustPorts } from "./ports";

// RFC 8032, section 7.1, test 1: the empty message.
const KEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const SIG =
  "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

const hex = (s: string) => new Uint8Array(s.match(/../g)!.map((b) => parseInt(b, 16)));

export interface WebCryptoProbe {
  ok: boolean;
  /** Names of the algorithms that are missing or answer wrongly. */
  missing: string[];
}

let result: Promise<WebCryptoProbe> | null = null;

async function run(): Promise<WebCryptoProbe> {
  const subtle = trustPorts().subtle();
  if (!subtle) return { ok: false, missing: ["Ed25519", "SHA-512", "SHA-256"] };
  const missing: string[] = [];
  try {
    const k = await subtle.importKey("raw", hex(KEY) as BufferSource, { name: "Ed25519" }, false, ["verify"]);
    if (!(await subtle.verify({ name: "Ed25519" }, k, hex(SIG) as BufferSource, new Uint8Array() as BufferSource))) missing.push("Ed25519");
  } catch {
    missing.push("Ed25519");
  }
  for (const [alg, len] of [["SHA-512", 64], ["SHA-256", 32]] as const) {
    try {
      const d = await subtle.digest(alg, new Uint8Array([0x61, 0x62, 0x63]) as BufferSource);
      if (d.byteLength !== len) missing.push(alg);
    } catch {
      missing.push(alg);
    }
  }
  if (missing.length > 0) trustPorts().logDiagnostic("error", "web crypto probe failed", `missing=${missing.join(",")}`);
  return { ok: missing.length === 0, missing };
}

/** The probe's result, run once per page. */
export function probeWebCrypto(): Promise<WebCryptoProbe> {
  result ??= run();
  return result;
}

export function resetWebCryptoProbeForTests(): void {
  result = null;
}
