// The payload the engine receives for each kind of request, and the plaintext base envelope.
import { describe, expect, test } from "vitest";
import { buildBaseEnvelope, type ConfidentialCryptoPort, type EncryptRequestOptions } from "./cryptoPort";
import { buildVrimChatRequest, toVrimChatMessages, type ConfidentialChatOptions } from "./request";

function capturePort(): { port: ConfidentialCryptoPort; calls: EncryptRequestOptions[] } {
  const calls: EncryptRequestOptions[] = [];
  const port: ConfidentialCryptoPort = {
    kind: "test",
    encryptRequest: async (o) => {
      calls.push(o);
      return { envelope: { nonce: "n-1" }, clientSession: 7, requestEnvelope: { nonce: "n-1" } };
    },
    decryptChunk: async () => "",
    freeSession: async () => {},
    verifyEngineTrust: async () => {
      throw new Error("unused");
    },
  };
  return { port, calls };
}

const base = (port: ConfidentialCryptoPort, over: Partial<ConfidentialChatOptions> = {}): ConfidentialChatOptions => ({
  apiBase: "https://gw.example/v1/",
  engineId: "e1",
  tlsClientCertSha256: "",
  kid: "ekpk-rksadpaph",
  model: "m@velmora",
  messages: [{ role: "user", content: "Explain transformers in depth" }],
  conversationId: "c1",
  crypto: port,
  accessToken: async () => "",
  ...over,
});

describe("the encrypted payload", () => {
  test.each<[string, Partial<ConfidentialChatOptions>, Record<string, unknown>]>([
    [
      "plain chat: the default output budget, the thinking preference carried",
      { enableThinking: true },
      { model: "m@velmora", max_tokens: 16_384, enable_thinking: true },
    ],
    ["no limit: max_tokens left out", { maxTokens: null, enableThinking: false }, { model: "m@velmora", enable_thinking: false }],
    [
      "tools: tool_choice defaults to auto, thinking off with tools",
      { tools: [{ type: "function" }], maxTokens: 10 },
      { model: "m@velmora", tools: [{ type: "function" }], tool_choice: "auto", max_tokens: 10, enable_thinking: false },
    ],
    ["an empty tool list is no tools", { tools: [], maxTokens: 10, enableThinking: true }, { model: "m@velmora", max_tokens: 10, enable_thinking: true }],
    ["an agent team turns thinking off", { agentTeamsActive: true, maxTokens: 10, enableThinking: true }, { model: "m@velmora", max_tokens: 10, enable_thinking: false }],
    [
      "penalties clamped to 0..2, a non-number becomes 0",
      { maxTokens: 5, sampling: { frequencyPenalty: 3, presencePenalty: Number.NaN }, enableThinking: false },
      { model: "m@velmora", max_tokens: 5, frequency_penalty: 2, presence_penalty: 0, enable_thinking: false },
    ],
  ])("%s", async (_name, over, expected) => {
    const { port, calls } = capturePort();
    await buildVrimChatRequest(base(port, over));
    const payload = calls[0]!.payload as Record<string, unknown>;
    const { messages, ...rest } = payload;
    expect(messages).toBeDefined();
    expect(rest).toEqual(expected);
    // Key order is part of the payload the engine hashes.
    expect(Object.keys(rest)).toEqual(Object.keys(expected));
  });

  test("the session's token and an issued CSRF token go with the request", async () => {
    const { port } = capturePort();
    sessionStorage.setItem("velmora.auth.csrf", " csrf-1 ");
    try {
      const built = await buildVrimChatRequest(base(port, { accessToken: async () => "tok-1" }));
      expect([built.headers.Authorization, built.headers["X-CSRF-Token"]]).toEqual(["Bearer tok-1", "csrf-1"]);
    } finally {
      sessionStorage.clear();
    }
  });

  test("meta, URL, gateway base and phases; a trimmed agent-team id is carried, a blank one is not", async () => {
    const { port, calls } = capturePort();
    const phases: string[] = [];
    const built = await buildVrimChatRequest(base(port, { agentTeamSendId: "  t-9 ", forceTrustRefresh: true, onPhase: (p) => void phases.push(p) }));
    expect(calls[0]).toMatchObject({
      gatewayBaseUrl: "https://gw.example",
      meta: { conversation_id: "c1", model: "m@velmora", agent_team_send_id: "t-9" },
      forceTrustRefresh: true,
    });
    expect(built).toMatchObject({
      url: "https://gw.example/v1/vrim/chat/completions",
      body: '{"nonce":"n-1"}',
      clientSession: 7,
      gatewayBase: "https://gw.example",
    });
    expect(built.headers["Content-Type"]).toBe("application/vrim+json");
    expect(built.headers.Authorization).toBeUndefined();
    expect(phases).toEqual(["reverifying_epoch", "sending"]);
    const second = await buildVrimChatRequest(base(port, { agentTeamSendId: "   " }));
    expect(calls[1]!.meta).toEqual({ conversation_id: "c1", model: "m@velmora" });
    expect(calls[1]!.forceTrustRefresh).toBe(false);
    expect("X-CSRF-Token" in second.headers).toBe(false);
  });

  test.each<[string, { seal: "ok" | "fails"; token: "ok" | "fails" }, { error: string | null; freed: number[] }]>([
    ["both answer: nothing freed", { seal: "ok", token: "ok" }, { error: null, freed: [] }],
    ["the token lookup fails: the session the sealing opened is freed", { seal: "ok", token: "fails" }, { error: "no token", freed: [7] }],
    ["the sealing fails: its failure, nothing to free", { seal: "fails", token: "ok" }, { error: "seal failed", freed: [] }],
    ["both fail: the sealing's failure, the token's is not left unhandled", { seal: "fails", token: "fails" }, { error: "seal failed", freed: [] }],
  ])("the token is looked up while the request is sealed; %s", async (_name, c, want) => {
    const order: string[] = [];
    const freed: number[] = [];
    let sealed!: () => void;
    const port: ConfidentialCryptoPort = {
      ...capturePort().port,
      encryptRequest: async () => {
        order.push("seal asked");
        await new Promise<void>((r) => (sealed = r));
        order.push("sealed");
        if (c.seal === "fails") throw new Error("seal failed");
        return { envelope: { nonce: "n-1" }, clientSession: 7, requestEnvelope: { nonce: "n-1" } };
      },
      freeSession: async (id) => void freed.push(id),
    };
    const accessToken = async () => {
      order.push("token asked");
      if (c.token === "fails") throw new Error("no token");
      return "tok";
    };
    const building = buildVrimChatRequest(base(port, { accessToken }));
    const outcome = building.then(
      () => null,
      (e: unknown) => (e as Error).message,
    );
    await new Promise((r) => setTimeout(r, 0));
    sealed();
    expect(await outcome).toBe(want.error);
    expect(order).toEqual(["token asked", "seal asked", "sealed"]);
    expect(freed).toEqual(want.freed);
  });

  test("wire messages: images become data-URL parts after the text; only the wire fields are carried", () => {
    expect(
      toVrimChatMessages([
        { role: "user", content: "look", images: ["AAA", "BBB"], imageMediaTypes: ["image/png", undefined] },
        { role: "assistant", content: "", tool_calls: [{ id: "x" }] },
        { role: "tool", content: "r", tool_call_id: "x", name: "search" },
      ]),
    ).toEqual([
      {
        role: "user",
        content: [
          { type: "text", text: "look" },
          { type: "image_url", image_url: { url: "data:image/png;base64,AAA" } },
          { type: "image_url", image_url: { url: "data:image/jpeg;base64,BBB" } },
        ],
      },
      { role: "assistant", content: "", tool_calls: [{ id: "x" }] },
      { role: "tool", content: "r", tool_call_id: "x", name: "search" },
    ]);
  });

  test("the base envelope: fixed members in order, meta only when given", () => {
    const env = buildBaseEnvelope({ kid: "k", engineId: "e1" });
    expect(Object.keys(env)).toEqual(["vrim_version", "alg", "enc", "kid", "recipient", "ts", "nonce", "payload_hash", "engine_id"]);
    expect(env).toMatchObject({ vrim_version: "1.0", alg: "EdDSA", enc: "none", recipient: "velmora-gateway", payload_hash: "" });
    expect(env.ts).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(env.nonce).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(buildBaseEnvelope({ kid: "k", engineId: "e1", meta: { a: 1 } }).meta).toEqual({ a: 1 });
  });
});
