// The readiness step, in the order the checks apply.
import { describe, expect, test } from "vitest";
import { translate } from "../i18n/translate";
import { confidentialSetupStep, setupStepText, type SetupInputs } from "./setup";

const ready: SetupInputs = {
  confidentialMode: true,
  signedIn: true,
  hasAccessToken: true,
  cryptoReady: true,
  engines: [{ engine_id: "e1", models: ["m"] }],
  enginesError: null,
  engineId: "e1",
  model: "m",
  trustFreshForSend: true,
  trustError: false,
  trustCheckPending: false,
};

describe("confidentialSetupStep", () => {
  test.each<[string, Partial<SetupInputs>, string | null]>([
    ["all ready", {}, null],
    ["mode off", { confidentialMode: false, cryptoReady: false }, null],
    ["a trust check in progress hides every step", { trustCheckPending: true, cryptoReady: false }, null],
    ["a shown trust error hides every step", { trustError: true, signedIn: false, hasAccessToken: false }, null],
    ["crypto first", { cryptoReady: false, signedIn: false, hasAccessToken: false }, "crypto_loading"],
    ["signed out without a token", { signedIn: false, hasAccessToken: false, engines: [] }, "sign_in"],
    ["a stored token is enough", { signedIn: false }, null],
    ["engine list failed", { enginesError: "HTTP 502", engines: [] }, "engines_error"],
    ["engine list empty", { engines: [] }, "engines_loading"],
    ["no engine chosen", { engineId: null }, "pick_engine"],
    ["no model anywhere", { engines: [{ engine_id: "e1", models: [] }], model: null }, "pick_model"],
    ["a chosen model and an engine without models: verify", { engines: [{ engine_id: "e1", models: [] }], trustFreshForSend: false }, "verify_attestation"],
    ["a chosen model and an engine without models, trust fresh", { engines: [{ engine_id: "e1", models: [] }] }, null],
    ["trust not fresh", { trustFreshForSend: false }, "verify_attestation"],
  ])("%s", (_name, over, kind) => {
    expect(confidentialSetupStep({ ...ready, ...over })?.kind ?? null).toBe(kind);
  });

  test("the engine-list error is the body's detail, in red with the settings button", () => {
    expect(confidentialSetupStep({ ...ready, enginesError: "HTTP 502: bad gateway" })).toEqual({
      kind: "engines_error",
      titleKey: "confidential.setup.enginesErrorTitle",
      bodyKey: "confidential.setup.enginesErrorBody",
      tone: "red",
      showOpenSettings: true,
      bodyParams: { detail: "HTTP 502: bad gateway" },
    });
  });

  test.each<[string, Partial<SetupInputs>, string]>([
    ["the engine-list error", { enginesError: "HTTP 502: bad gateway" }, "HTTP 502: bad gateway"],
    ["signed out", { signedIn: false, hasAccessToken: false }, translate("en", "confidential.setup.signInBody")],
    ["no step", {}, "nothing missing"],
  ])("the text a send shows for %s: the step's body read with its details, else the fallback", (_name, over, text) => {
    const lookup = (key: string, values?: Record<string, string>) => translate("en", key, values);
    expect(setupStepText(confidentialSetupStep({ ...ready, ...over }), lookup, "nothing missing")).toBe(text);
  });
});
