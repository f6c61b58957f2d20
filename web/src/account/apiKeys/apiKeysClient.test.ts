import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { startFakeGateway, type FakeGateway } from "../../test/fakeGateway";
import { gatewayBase } from "../../test/gatewayBaseMock";
import { withoutAbortSignalAny } from "../../test/withoutAbortSignalAny";
import { apiKeyErrorKey, apiKeysFetch, createApiKey, listApiKeys, revokeApiKey } from "./apiKeysClient";

vi.mock("../../config/buildConfig", async (orig) => (await import("../../test/gatewayBaseMock")).withGatewayBase(await orig()));

let gw: FakeGateway;
beforeAll(async () => {
  gw = await startFakeGateway();
  gatewayBase.value = gw.base;
});
afterAll(() => gw.close());

test("a key id with a slash is sent encoded; the revoke reason is user_revoke", async () => {
  gw.reply("POST /api/quorvel/keys/a%2Fb/revoke", { body: { ok: true } });
  await revokeApiKey("a/b");
  const req = gw.requests.at(-1)!;
  expect(req.path).toBe("/api/quorvel/keys/a%2Fb/revoke");
  expect(JSON.parse(req.body)).toEqual({ reason: "user_revoke" });
  expect(req.headers["content-type"]).toBe("application/json");
});

test.each([
  { reply: { status: 409, body: { error: "key_limit_reached" } }, code: "key_limit_reached", key: "settings.apiKeysLimitReached" },
  { reply: { status: 502, body: "<html>" }, code: "quorvel_keys_502", key: "settings.apiKeysError" },
  { reply: { status: 401, body: { error: "unauthorized" } }, code: "unauthorized", key: "settings.apiKeysUnauthorized" },
])("an error reply gives $code", async ({ reply, code, key }) => {
  gw.reply("POST /api/quorvel/keys", reply);
  await expect(createApiKey("x")).rejects.toThrow(code);
  expect(apiKeyErrorKey(code)).toBe(key);
});

test("an unreachable service gives the network code", async () => {
  const closed = await startFakeGateway();
  await closed.close();
  gatewayBase.value = closed.base;
  try {
    await expect(listApiKeys()).rejects.toThrow("quorvel_keys_network");
  } finally {
    gatewayBase.value = gw.base;
  }
});

// Not every page engine the program runs in has AbortSignal.any (jsdom has none either): the
// caller's abort and the time limit both end the request without it.
describe("a request without AbortSignal.any", () => {
  withoutAbortSignalAny();

  test("the caller's abort while the gateway answers ends it", async () => {
    const caller = new AbortController();
    gw.reply("GET /api/quorvel/keys", () => {
      caller.abort();
      return { body: { keys: [] } };
    });
    await expect(apiKeysFetch("/api/quorvel/keys", { signal: caller.signal })).rejects.toThrow("quorvel_keys_timeout");
  });

  test("the time limit ends a request the caller keeps", async () => {
    gw.reply("GET /api/quorvel/keys", { body: { keys: [] } });
    vi.spyOn(AbortSignal, "timeout").mockImplementation(() => AbortSignal.abort(new DOMException("late", "TimeoutError")));
    await expect(apiKeysFetch("/api/quorvel/keys", { signal: new AbortController().signal })).rejects.toThrow("quorvel_keys_timeout");
  });
});
