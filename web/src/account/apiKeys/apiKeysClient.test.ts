import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { startFakeGateway, type FakeGateway } from "../../test/fakeGateway";
import { gatewayBase } from "../../test/gatewayBaseMock";
import { apiKeyErrorKey, createApiKey, listApiKeys, revokeApiKey } from "./apiKeysClient";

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
