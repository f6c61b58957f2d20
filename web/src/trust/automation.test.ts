// The trust checks as the end-to-end run calls them, against the fake gateway world: each
// answers plain data, and a failure its reason, message and the user's text.
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { startTrustHarness, type TrustHarness } from "../test/trustWorld";
import { translate } from "../i18n/translate";
import { trustAutomation } from "./automation";
import { clearEngineTrustBundleCacheForTests } from "./engineTrust";
import { resetGoldenDigestsStateForTests } from "./golden";
import { configureTrustPorts, trustPorts } from "./ports";

const ENGINE = "velmora-engine-a";
let h: TrustHarness;

beforeAll(async () => {
  h = await startTrustHarness();
}, 30_000);
afterAll(async () => h.close());
beforeEach(async () => {
  h.storage.clear();
  resetGoldenDigestsStateForTests();
  clearEngineTrustBundleCacheForTests();
  configureTrustPorts({ deployment: { gatewayBase: () => h.world.urls.gateway } });
  await h.world.command("trust.set", { flipByte: null, platformSigMissing: false, gatewayUnpublished: false, engineHealthy: true, engineTrustError: null, platformNonceMismatch: false });
  await h.world.command("world.clear-log");
});

describe("the trust checks for the end-to-end run", () => {
  test("the probe reports the page's cryptography", async () => {
    expect(await trustAutomation.probe()).toEqual({ ok: true, missing: [] });
  });

  test("the platform check answers the verified record", async () => {
    const r = await trustAutomation.verifyPlatform();
    expect(r).toMatchObject({ ok: true, value: { gatewayId: h.world.facts.trust.gatewayId, cpuKind: "sev-snp" } });
  });

  test("a failed platform check answers its reason, message and the user's text, and is tried once", async () => {
    await h.world.command("trust.set", { platformNonceMismatch: true });
    const r = await trustAutomation.verifyPlatform();
    expect(r).toMatchObject({ ok: false, reason: "attestation_failed", message: "challenge_nonce_mismatch" });
    expect((r as { text: string }).text).toContain(translate("en", "confidential.platformError.attestation_failed"));
    expect(h.world.requests("gateway", "/platform/attestation")).toHaveLength(1);
  });

  test("the engine check answers the verified engine; its stored trust is read back after a send's check", async () => {
    const r = await trustAutomation.verifyEngine(ENGINE);
    expect(r).toMatchObject({ ok: true, value: { engineId: ENGINE } });
    expect(await trustAutomation.ensure(ENGINE)).toEqual({ ok: true });
    expect(await trustAutomation.readStored(ENGINE)).toMatchObject({ engineId: ENGINE });
    expect(await trustAutomation.readStored("velmora-engine-none")).toBeNull();
  });

  test("a failure that is not a trust error is an unexpected error", async () => {
    const { gatewayBase } = trustPorts().deployment;
    configureTrustPorts({
      deployment: {
        gatewayBase: () => {
          throw new RangeError("no gateway configured");
        },
      },
    });
    try {
      expect(await trustAutomation.verifyEngine(ENGINE)).toMatchObject({ ok: false, reason: "unexpected_error", message: "no gateway configured" });
    } finally {
      configureTrustPorts({ deployment: { gatewayBase } });
    }
  });

  test("the run's checks are tried once: an unpublished gateway and an engine without an epoch are not waited for", async () => {
    await h.world.command("trust.set", { gatewayUnpublished: true, engineTrustError: "no_epoch" });
    expect(await trustAutomation.verifyPlatform()).toMatchObject({ ok: false, reason: "gateway_hash_updating" });
    expect(h.world.requests("gateway", "/platform/attestation")).toHaveLength(1);
    expect(await trustAutomation.verifyEngine(ENGINE)).toMatchObject({ ok: false, reason: "epoch_unavailable" });
    expect(h.world.requests("gateway", "/trust$")).toHaveLength(1);
  });

  test("dropping the caches makes the next check fetch the bundle again", async () => {
    await trustAutomation.verifyEngine(ENGINE);
    const before = h.world.requests("gateway", "/trust$").length;
    await trustAutomation.verifyEngine(ENGINE);
    expect(h.world.requests("gateway", "/trust$").length).toBe(before);
    expect(await trustAutomation.dropCaches(ENGINE)).toBeNull();
    await trustAutomation.verifyEngine(ENGINE);
    expect(h.world.requests("gateway", "/trust$").length).toBe(before + 1);
  });
});
