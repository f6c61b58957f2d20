// The confidential route's readiness step as the banner shows it and a send without a model
// writes it: a trust check in progress hides every step, helper models never count as the
// chosen engine's chat model, and the step's text is the error of a send that found no model.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import en from "../../i18n/locales/en.json";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { makeHostedHarness } from "../../test/chatEngineHarness";
import { RouteController } from "../route/routeController";
import { writeConfidentialMode } from "../route/routeChoice";
import type { TrustGateValue } from "../../trust/useTrustGate";
import { hostedSetupStep } from "./confidentialSeam";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  writeConfidentialMode(true);
});
afterEach(() => {
  shell.uninstall();
  localStorage.clear();
});

const trust = (over: Partial<TrustGateValue> = {}) =>
  ({ isTrustFreshForSend: () => false, confidentialTrustError: null, confidentialTrustVerifying: false, confidentialTrustPending: false, ...over }) as TrustGateValue;

async function routeWithGuardOnlyEngine() {
  const route = new RouteController({
    loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
    helperModels: () => ({ guardModel: "guard-1", taskModel: "task-x", embeddingModel: null }),
    loadEngines: async () => [{ engine_id: "e1", models: ["guard-1", "task-x"] }],
  });
  await route.refreshChatModels();
  return route;
}

describe("the readiness step", () => {
  test.each([
    ["a check waiting between retries", { confidentialTrustPending: true }],
    ["a check started by hand", { confidentialTrustVerifying: true }],
  ])("%s hides every step", async (_name, over) => {
    expect(hostedSetupStep(await routeWithGuardOnlyEngine(), trust(over), true)).toBeNull();
  });

  test("an engine offering only its guard and task models asks for a model, not for attestation", async () => {
    expect(hostedSetupStep(await routeWithGuardOnlyEngine(), trust(), true)?.kind).toBe("pick_model");
  });
});

test("a hosted send that finds no model writes the setup step's text, not the local server's", async () => {
  shell.uninstall();
  const h = makeHostedHarness(
    { confidential: { isActive: () => true, trustGate: async () => ({ ok: true }), stream: async () => ({ text: "unused" }) } },
    {},
    {
      baseUrl: "https://gw.velmora.test",
      model: null,
      taskModel: "",
      provider: "velmora",
      visionKey: "",
      noModelText: () => en["confidential.setup.pickModelBody"],
    },
  );
  await h.engine.startStorageGate();
  await h.engine.sendUserMessage("Hello there");
  const chat = [...h.data.chats.values()][0]!;
  expect(chat.messages.at(-1)!.content).toBe(`**Error** — ${en["confidential.setup.pickModelBody"]}`);
  h.uninstall();
  shell = installFakeShell();
});
