// What is still missing before a confidential message can be sent, as one readiness step.
import { engineChatModels, pickModel, type ConfidentialEngine, type HelperFilter } from "./engines";

export type SetupStepKind = "crypto_loading" | "sign_in" | "engines_error" | "engines_loading" | "pick_engine" | "pick_model" | "verify_attestation";

export interface ConfidentialSetupState {
  kind: SetupStepKind;
  titleKey: string;
  bodyKey: string;
  tone: "amber" | "red";
  showOpenSettings: boolean;
  bodyParams?: Record<string, string>;
}

const STEPS: Record<SetupStepKind, Omit<ConfidentialSetupState, "kind" | "bodyParams">> = {
  crypto_loading: {
    titleKey: "confidential.setup.cryptoLoadingTitle",
    bodyKey: "confidential.setup.cryptoLoadingBody",
    tone: "amber",
    showOpenSettings: false,
  },
  sign_in: { titleKey: "confidential.setup.signInTitle", bodyKey: "confidential.setup.signInBody", tone: "amber", showOpenSettings: false },
  engines_error: { titleKey: "confidential.setup.enginesErrorTitle", bodyKey: "confidential.setup.enginesErrorBody", tone: "red", showOpenSettings: true },
  engines_loading: {
    titleKey: "confidential.setup.enginesLoadingTitle",
    bodyKey: "confidential.setup.enginesLoadingBody",
    tone: "amber",
    showOpenSettings: false,
  },
  pick_engine: { titleKey: "confidential.setup.pickEngineTitle", bodyKey: "confidential.setup.pickEngineBody", tone: "amber", showOpenSettings: true },
  pick_model: { titleKey: "confidential.setup.pickModelTitle", bodyKey: "confidential.setup.pickModelBody", tone: "amber", showOpenSettings: false },
  verify_attestation: { titleKey: "confidential.setup.verifyTitle", bodyKey: "confidential.setup.verifyBody", tone: "amber", showOpenSettings: true },
};

const step = (kind: SetupStepKind, bodyParams?: Record<string, string>): ConfidentialSetupState => ({
  kind,
  ...STEPS[kind],
  ...(bodyParams ? { bodyParams } : {}),
});

export interface SetupInputs {
  confidentialMode: boolean;
  signedIn: boolean;
  hasAccessToken: boolean;
  cryptoReady: boolean;
  engines: readonly ConfidentialEngine[];
  enginesError: string | null;
  engineId: string | null;
  model: string | null;
  trustFreshForSend: boolean;
  trustError: boolean;
  trustCheckPending: boolean;
  helpers?: HelperFilter;
}

export function confidentialSetupStep(s: SetupInputs): ConfidentialSetupState | null {
  if (!s.confidentialMode || s.trustError || s.trustCheckPending) return null;
  if (!s.cryptoReady) return step("crypto_loading");
  if (!s.signedIn && !s.hasAccessToken) return step("sign_in");
  if (s.enginesError) return step("engines_error", { detail: s.enginesError });
  if (s.engines.length === 0) return step("engines_loading");
  if (!s.engineId) return step("pick_engine");
  if (pickModel(s.model, engineChatModels(s.engines, s.engineId, s.helpers))) return s.trustFreshForSend ? null : step("verify_attestation");
  return step("pick_model");
}

export function setupStepText(st: ConfidentialSetupState | null, lookup: (key: string, values?: Record<string, string>) => string, fallback: string): string {
  return st ? lookup(st.bodyKey, st.bodyParams) : fallback;
}
