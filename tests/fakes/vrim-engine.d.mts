// Types of the noble-based engine half of the Vrim protocol, for the interface's tests.
type Bytes = Uint8Array;
export const ml_kem768: {
  keygen(seed?: Bytes): { publicKey: Bytes; secretKey: Bytes };
  encapsulate(publicKey: Bytes, m?: Bytes): { cipherText: Bytes; sharedSecret: Bytes };
  decapsulate(cipherText: Bytes, secretKey: Bytes): Bytes;
};
export const ed25519: {
  sign(msg: Bytes, secret: Bytes): Bytes;
  verify(sig: Bytes, msg: Bytes, publicKey: Bytes): boolean;
  getPublicKey(secret: Bytes): Bytes;
};
export const x25519: { getPublicKey(secret: Bytes): Bytes; getSharedSecret(secret: Bytes, pub: Bytes): Bytes };
export function chacha20poly1305(key: Bytes, nonce: Bytes, aad?: Bytes): { encrypt(p: Bytes): Bytes; decrypt(c: Bytes): Bytes };
export function sha256(data: Bytes): Bytes;
export function utf8(s: string): Bytes;
export function b64u(bytes: Bytes): string;
export function fromB64u(text: string): Bytes;
export function hex(bytes: Bytes): string;
export function fromHex(text: string): Bytes;
export function concat(...parts: Bytes[]): Bytes;
export function canonical(v: unknown): string;
export function payloadHash(payload: unknown): string;
export function signingBytes(env: Record<string, unknown>): Bytes;
export function signEnvelope<T extends Record<string, unknown>>(env: T, seed: Bytes): T & { sig: string };
export function verifyEnvelope(env: Record<string, unknown>, publicKey: Bytes): boolean;
export function deriveKey(secret: Bytes, label: string, engineId: string, kid: string, nonce: string): Bytes;
export function chunkNonce(iv: Bytes, seq: number): Bytes;
export interface EngineIdentity {
  engine_id: string;
  kex: string;
  mlkem_encapsulation_key: string;
  x25519_public: string;
  ed25519_public?: string;
}
export function encryptRequest(
  base: Record<string, unknown>,
  identity: EngineIdentity,
  payload: unknown,
  rnd: { mlkemM: Bytes; x25519Secret: Bytes; iv: Bytes; clientShare?: Bytes },
): Record<string, any>;
export function encryptChunk(key: Bytes, env: Record<string, any>, seq: number, plaintext: Bytes): Bytes;
