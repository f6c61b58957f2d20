// When stored engine trust may be used for an encryption unchanged, refreshed cheaply from a
// new bundle, or must be verified again; `requireFreshEngineTrustForEncrypt` is the gate every
// confidential encryption goes through.
import { normHex, str } from "./bytes";
import { epochUsageSigningKey } from "./epochQuote";
import { EngineTrustError } from "./errors";
import {
  fetchEngineTrustBundle,
  tlsClientCertBinding,
  verifiedEnginePayloadFromBundle,
  verifyEngineTrustClient,
  type EngineTrustBundle,
  type VerifiedEngineTrust,
  type VerifiedEnginePayload,
} from "./engineTrust";
import { trustPorts } from "./ports";
import { EVIDENCE_AGE_MS, isConsistentVerifiedTrust } from "./store";
import { isVerifiedTrustStillValid } from "./trustWindow";

export { isVerifiedTrustStillValid, TRUST_WINDOW_SKEW_MS } from "./trustWindow";

export const TRUST_ENCRYPT_SKIP_MAX_AGE_MS = 300_000;


/**
 * True when the stored record cannot simply follow the new bundle: inconsistent, older than
 * 24 hours, another epoch, engine version or epoch keys, another usage-signing key, identity
 * key or engine binary, or the new window is not valid now.
 */
export function engineTrustNeedsReverify(stored: VerifiedEngineTrust, bundle: EngineTrustBundle, now = trustPorts().now()): boolean {
  if (!isConsistentVerifiedTrust(stored)) return true;
  const age = now - stored.verifiedAt;
  if (!(age >= 0 && age <= EVIDENCE_AGE_MS)) return true;
  const old = stored.trustBundle;
  if (stored.epochId !== bundle.epoch_id) return true;
  if (str(stored.attestation.engineVersion) !== str(bundle.attestation?.engine?.version)) return true;
  if (old.hybrid?.mlkem_encapsulation_key !== bundle.hybrid?.mlkem_encapsulation_key) return true;
  if (old.hybrid?.x25519_public !== bundle.hybrid?.x25519_public) return true;
  if ((epochUsageSigningKey(old) ?? "") !== (epochUsageSigningKey(bundle) ?? "")) return true;
  if (str(old.identity?.ed25519_public) !== str(bundle.identity?.ed25519_public)) return true;
  if (normHex(stored.attestation.engineBinarySha256) !== normHex(bundle.attestation?.engine?.binary_sha256)) return true;
  return !isVerifiedTrustStillValid({ notBefore: bundle.not_before, notAfter: bundle.not_after }, now);
}

export function canUseStoredTrustBundleForEncrypt(stored: VerifiedEngineTrust | null | undefined, now = trustPorts().now()): boolean {
  const b = stored?.trustBundle;
  if (!stored || !b) return false;
  if (stored.engineId !== b.engine_id || stored.epochId !== b.epoch_id) return false;
  if (!isConsistentVerifiedTrust(stored)) return false;
  const age = now - stored.verifiedAt;
  if (!(age >= 0 && age <= TRUST_ENCRYPT_SKIP_MAX_AGE_MS)) return false;
  return isVerifiedTrustStillValid(stored, now) && !engineTrustNeedsReverify(stored, b, now);
}

export interface FreshEngineTrust {
  summary: VerifiedEngineTrust;
  verifiedEngine: VerifiedEnginePayload;
  reverified: boolean;
}

/** The gate before every confidential encryption. Throws `EngineTrustError`. */
export async function requireFreshEngineTrustForEncrypt(
  gatewayBaseUrl: string | undefined,
  engineId: string,
  stored: VerifiedEngineTrust | null | undefined,
  options: { models?: string[]; forceRefresh?: boolean; tlsClientCertSha256?: string } = {},
): Promise<FreshEngineTrust> {
  if (!stored) throw new EngineTrustError("verify_failed", "engine trust not verified");
  const now = trustPorts().now();
  if (!options.forceRefresh && canUseStoredTrustBundleForEncrypt(stored, now)) {
    return { summary: stored, verifiedEngine: verifiedEnginePayloadFromBundle(stored.trustBundle), reverified: false };
  }
  const bundle = await fetchEngineTrustBundle(gatewayBaseUrl, engineId);
  if (engineTrustNeedsReverify(stored, bundle, trustPorts().now())) {
    const summary = await verifyEngineTrustClient({
      bundle,
      gatewayBaseUrl,
      models: options.models ?? stored.models,
      ...tlsClientCertBinding(options.tlsClientCertSha256),
    });
    return { summary, verifiedEngine: verifiedEnginePayloadFromBundle(bundle), reverified: true };
  }
  const summary: VerifiedEngineTrust = { ...stored, epochId: bundle.epoch_id, notBefore: bundle.not_before, notAfter: bundle.not_after, trustBundle: bundle };
  return { summary, verifiedEngine: verifiedEnginePayloadFromBundle(bundle), reverified: false };
}
