// The send pipeline on the confidential route against the fake gateway world: the hosted harness
// with the confidential extension (and any others), signed in, its storage gate started.
import type { EngineDeps } from "../chat/pipeline/chatEngine";
import { confidentialSendExtension } from "../chat/provider/confidentialSeam";
import { makeHostedHarness, type Harness } from "./chatEngineHarness";
import { ENGINE, fetchPostStream, MODEL, type ConfidentialHarness } from "./confidentialWorld";

/** The route's requests go to the fake world as they are, without waits between retries. */
export const ROUTE_DEPS = { postStream: fetchPostStream, wait: async () => {} };

export async function startConfidentialSend(world: ConfidentialHarness, others: EngineDeps["extensions"] = {}): Promise<Harness> {
  const h = makeHostedHarness(
    {
      confidential: confidentialSendExtension({
        engineId: () => ENGINE,
        apiBase: () => world.world.urls.gateway,
        ensureTrust: async () => ({ ok: true }),
        translate: (k) => k,
        crypto: async () => world.crypto,
        routeDeps: ROUTE_DEPS,
      }),
      ...others,
    },
    {},
    { baseUrl: world.world.urls.gateway, model: MODEL, provider: "velmora", visionKey: "" },
  );
  h.taskAnswer = () => "[]";
  // The signed-in user's token, valid for the next hour.
  const token = `h.${btoa(JSON.stringify({ exp: Math.floor(Date.now() / 1000) + 3600 })).replace(/=+$/, "")}.s`;
  h.shell.on("auth_get_access_token", () => token);
  await h.engine.startStorageGate();
  return h;
}
