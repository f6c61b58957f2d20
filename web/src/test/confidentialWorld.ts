// The confidential route's tests against the fake gateway world: the trust module's engine with
// the fake engine's chat endpoint, engine trust verified and stored as the program does it, the
// native crypto commands played by the noble client half, and the streaming POST over fetch.
import * as engineChat from "../../../tests/fakes/gateway/routes/engine-chat.mjs";
import { createNativeCryptoPort, type ConfidentialCryptoPort } from "../confidential/cryptoPort";
import type { ConfidentialChatOptions } from "../confidential/request";
import { defaultVerifyEngineTrust } from "../trust/gate";
import { storeVerifiedEngineTrust } from "../trust/store";
import { fetchPostStream } from "./localModelBridge";
import { startTrustHarness, type TrustHarness } from "./trustWorld";
import { makeNativeCryptoFake, type NativeCryptoFake } from "./vrimNativeCrypto";

export const ENGINE = "velmora-engine-a";
export const MODEL = "velmora/chat-large";

export interface ConfidentialHarness extends TrustHarness {
  native: NativeCryptoFake;
  crypto: ConfidentialCryptoPort;
  /** Verifies the engine through the real trust code and stores the result. */
  verifyEngine(): Promise<void>;
  options(over?: Partial<ConfidentialChatOptions>): ConfidentialChatOptions;
}

export async function startConfidentialHarness(): Promise<ConfidentialHarness> {
  const h = await startTrustHarness({ routeModules: { "engine-chat": engineChat } });
  const native = makeNativeCryptoFake();
  const crypto = createNativeCryptoPort(native.invoke);
  return Object.assign(h, {
    native,
    crypto,
    async verifyEngine() {
      const verified = await defaultVerifyEngineTrust(() => h.world.urls.gateway)(ENGINE, [MODEL]);
      storeVerifiedEngineTrust(verified);
    },
    options(over: Partial<ConfidentialChatOptions> = {}): ConfidentialChatOptions {
      return {
        apiBase: h.world.urls.gateway,
        engineId: ENGINE,
        tlsClientCertSha256: "",
        kid: "ekpk-rksadpaph",
        model: `${MODEL}@velmora`,
        messages: [{ role: "user", content: "Why is the sky blue?" }],
        conversationId: "chat-0001",
        crypto,
        accessToken: async () => "token-1",
        ...over,
      };
    },
  });
}

export { fetchPostStream };
