// The interface's one door to Vrim cryptography: the native side encrypts, signs and holds the
// response sessions; this port checks the engine's trust first, builds the plaintext base
// envelope, and turns decrypted reply chunks into text with one streaming decoder per session.
import { BuildConfig } from "../config/buildConfig";
import { nativeInvoke, type NativeInvoke } from "../transport/runtimePorts";
import { decodeBase64Flexible } from "../trust/bytes";
import type { VerifiedEngineTrust } from "../trust/engineTrust";
import { trustPorts } from "../trust/ports";
import { readStoredEngineTrust, storeVerifiedEngineTrust } from "../trust/store";
import { loadVerification } from "../trust/loadVerification";

export const DEFAULT_ENVELOPE_KID = "ekpk-rksadpaph";
export const DEFAULT_RECIPIENT = "velmora-gateway";
export const MISSING_SESSION_MESSAGE = "expected a client response session but none was returned";

/** A Vrim envelope as JSON; only the members the interface reads are named. */
export interface VrimEnvelope {
  nonce: string;
  engine_id?: string;
  kid?: string;
  [key: string]: unknown;
}

export interface EncryptRequestOptions {
  gatewayBaseUrl: string;
  engineId: string;
  tlsClientCertSha256: string;
  kid: string;
  payload: unknown;
  meta?: Record<string, unknown>;
  forceTrustRefresh?: boolean;
}

export interface EncryptedRequest {
  envelope: VrimEnvelope;
  clientSession: number;
  requestEnvelope: VrimEnvelope;
}

export interface DecryptChunkOptions {
  clientSession: number;
  requestEnvelope: VrimEnvelope;
  serverShare: string;
  seq: number;
  ciphertext: string;
}

export interface ConfidentialCryptoPort {
  kind: string;
  encryptRequest(options: EncryptRequestOptions): Promise<EncryptedRequest>;
  decryptChunk(options: DecryptChunkOptions): Promise<string>;
  freeSession(clientSession: number): Promise<void>;
  verifyEngineTrust(options: {
    gatewayBaseUrl: string;
    engineId: string;
    tlsClientCertSha256: string;
    models: string[];
    onTrustFetchRetry?: (attempt: number, delayMs: number) => void;
  }): Promise<VerifiedEngineTrust>;
}

/** The key id of every envelope; the user is not part of it. */
export function envelopeKeyId(_user?: unknown): string {
  return BuildConfig.envelopeKeyId.trim() || DEFAULT_ENVELOPE_KID;
}

export function buildBaseEnvelope(args: { kid: string; engineId: string; meta?: Record<string, unknown>; recipient?: string }): Record<string, unknown> {
  const c = globalThis.crypto as Crypto | undefined;
  if (!c || typeof c.randomUUID !== "function") throw new Error("crypto.randomUUID is not available");
  const env: Record<string, unknown> = {
    vrim_version: "1.0",
    alg: "EdDSA",
    enc: "none",
    kid: args.kid,
    recipient: args.recipient ?? DEFAULT_RECIPIENT,
    ts: new Date(trustPorts().now()).toISOString(),
    nonce: c.randomUUID(),
    payload_hash: "",
    engine_id: args.engineId,
  };
  if (args.meta) env.meta = args.meta;
  return env;
}


export function createNativeCryptoPort(invoke: NativeInvoke): ConfidentialCryptoPort {
  const decoders = new Map<number, TextDecoder>();
  return {
    kind: "desktop-native",
    async encryptRequest(o) {
      const { requireFreshEngineTrustForEncrypt, verifiedEnginePayloadFromBundle } = await loadVerification();
      const stored = readStoredEngineTrust(o.engineId);
      const fresh = await requireFreshEngineTrustForEncrypt(o.gatewayBaseUrl, o.engineId, stored, {
        tlsClientCertSha256: o.tlsClientCertSha256,
        forceRefresh: o.forceTrustRefresh === true,
      });
      // The stored record used as it is needs no writing back (a message would otherwise
      // rewrite the whole trust store).
      if (fresh.summary !== stored) storeVerifiedEngineTrust(fresh.summary);
      const engine = verifiedEnginePayloadFromBundle(fresh.summary.trustBundle);
      const base = buildBaseEnvelope({ kid: o.kid, engineId: engine.engineId, ...(o.meta ? { meta: o.meta } : {}) });
      const r = (await invoke("vrim_client_encrypt_request", {
        req: { engine: engine.identity, payload: o.payload, base_envelope: base, ephemeral_epoch: engine.epochId, want_response_session: true, sign: true },
      })) as { envelope: VrimEnvelope; request_envelope: VrimEnvelope; client_session?: number | null };
      if (r.client_session === undefined || r.client_session === null) throw new Error(MISSING_SESSION_MESSAGE);
      return { envelope: r.envelope, clientSession: r.client_session, requestEnvelope: r.request_envelope };
    },
    async decryptChunk(o) {
      const b64 = (await invoke("vrim_client_decrypt_response_chunk", {
        req: { client_session: o.clientSession, request_envelope: o.requestEnvelope, server_share: o.serverShare, seq: o.seq, ciphertext: o.ciphertext },
      })) as string;
      const bytes = decodeBase64Flexible(String(b64).replace(/-/g, "+").replace(/_/g, "/")) ?? new Uint8Array();
      let decoder = decoders.get(o.clientSession);
      if (!decoder) {
        decoder = new TextDecoder("utf-8", { fatal: false, ignoreBOM: false });
        decoders.set(o.clientSession, decoder);
      }
      return decoder.decode(bytes, { stream: true });
    },
    async freeSession(id) {
      const decoder = decoders.get(id);
      if (decoder) {
        decoder.decode();
        decoders.delete(id);
      }
      await invoke("vrim_client_free_session", { clientSession: id });
    },
    async verifyEngineTrust(o) {
      const { fetchEngineTrustBundle, tlsClientCertBinding, verifyEngineTrustClient } = await loadVerification();
      const bundle = await fetchEngineTrustBundle(o.gatewayBaseUrl, o.engineId, o.onTrustFetchRetry ? { onRetry: o.onTrustFetchRetry } : {});
      return verifyEngineTrustClient({ bundle, models: o.models, gatewayBaseUrl: o.gatewayBaseUrl, ...tlsClientCertBinding(o.tlsClientCertSha256) });
    },
  };
}

let loaded: Promise<ConfidentialCryptoPort> | null = null;

/** The page's one crypto port (desktop shell only); every caller shares it. */
export function loadConfidentialCryptoPort(): Promise<ConfidentialCryptoPort> {
  if (!loaded) {
    const invoke = nativeInvoke();
    loaded = invoke
      ? Promise.resolve(createNativeCryptoPort(invoke))
      : Promise.reject(new Error("The confidential crypto module is not available outside the desktop program."));
    loaded.catch(() => {
      loaded = null;
    });
  }
  return loaded;
}

export function isConfidentialCryptoAvailable(): boolean {
  return nativeInvoke() !== null;
}

export function resetConfidentialCryptoPortForTests(): void {
  loaded = null;
}
