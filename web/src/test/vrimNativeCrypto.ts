// The native crypto commands (encrypt a request with a response session, decrypt a reply chunk,
// free a session, count sessions) played by the noble-based Vrim client half, for tests that
// talk to the fake engine without the desktop program.
import { randomBytes } from "node:crypto";
import * as E from "../../../tests/fakes/vrim-engine.mjs";

interface Session {
  mlkemSecret: Uint8Array;
  xSecret: Uint8Array;
}

export interface NativeCryptoFake {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  sessions: Map<number, Session>;
  /** The public key of the envelope-signing seed. */
  signingPublic: Uint8Array;
  /** Makes the next encrypt call fail with this text. */
  failNextEncrypt: string | null;
}

export function makeNativeCryptoFake(): NativeCryptoFake {
  const seed = new Uint8Array(randomBytes(32));
  const sessions = new Map<number, Session>();
  let nextId = 1;
  const fake: NativeCryptoFake = {
    sessions,
    signingPublic: E.ed25519.getPublicKey(seed),
    failNextEncrypt: null,
    invoke: async (cmd, args = {}) => {
      if (cmd === "vrim_client_encrypt_request") {
        if (fake.failNextEncrypt) {
          const text = fake.failNextEncrypt;
          fake.failNextEncrypt = null;
          throw text;
        }
        const req = args.req as {
          engine: E.EngineIdentity;
          payload: unknown;
          base_envelope: Record<string, unknown>;
          ephemeral_epoch?: string;
          want_response_session?: boolean;
          sign?: boolean;
        };
        const kem = E.ml_kem768.keygen();
        const xSecret = new Uint8Array(randomBytes(32));
        const share = E.concat(kem.publicKey, E.x25519.getPublicKey(xSecret));
        let env = E.encryptRequest(req.base_envelope, req.engine, req.payload, {
          mlkemM: new Uint8Array(randomBytes(32)),
          x25519Secret: new Uint8Array(randomBytes(32)),
          iv: new Uint8Array(randomBytes(12)),
          ...(req.want_response_session ? { clientShare: share } : {}),
        });
        if (req.ephemeral_epoch) env.e2e.ephemeral_epoch = req.ephemeral_epoch;
        if (req.sign) env = E.signEnvelope(env, seed);
        const out: Record<string, unknown> = { envelope: env, request_envelope: env };
        if (req.want_response_session) {
          const id = nextId++;
          sessions.set(id, { mlkemSecret: kem.secretKey, xSecret });
          out.client_session = id;
        }
        return out;
      }
      if (cmd === "vrim_client_decrypt_response_chunk") {
        const req = args.req as { client_session: number; request_envelope: Record<string, any>; server_share: string; seq: number; ciphertext: string };
        const s = sessions.get(req.client_session);
        if (!s) throw "unknown client session";
        const share = E.fromB64u(req.server_share);
        const ss = E.ml_kem768.decapsulate(share.subarray(0, 1088), s.mlkemSecret);
        const xs = E.x25519.getSharedSecret(s.xSecret, share.subarray(1088));
        const env = req.request_envelope;
        const key = E.deriveKey(E.concat(ss, xs), "response", env.engine_id ?? "engine-dev", env.kid, env.nonce);
        const aad = new Uint8Array(4);
        new DataView(aad.buffer).setUint32(0, req.seq);
        try {
          return E.b64u(E.chacha20poly1305(key, E.chunkNonce(E.fromB64u(env.iv), req.seq), aad).decrypt(E.fromB64u(req.ciphertext)));
        } catch {
          throw "e2e error: aead";
        }
      }
      if (cmd === "vrim_client_free_session") {
        sessions.delete(Number(args.clientSession));
        return null;
      }
      if (cmd === "vrim_client_active_session_count") return sessions.size;
      throw `Command ${cmd} not found`;
    },
  };
  return fake;
}
