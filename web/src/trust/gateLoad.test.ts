// The trust checks' code loads with the first check: a check whose code cannot be loaded fails
// with the text of a part that could not be loaded, sends no request and stores nothing.
import { afterEach, describe, expect, test, vi } from "vitest";
import en from "../i18n/locales/en.json";

afterEach(() => {
  vi.doUnmock("./platformTrust");
  vi.resetModules();
});

const t = (key: string) => (en as Record<string, string>)[key] ?? key;

describe("the trust gate without its verification code", () => {
  test.each(["manual check", "check before a send"])("a %s fails with the part's text", async (kind) => {
    vi.resetModules();
    vi.doMock("./platformTrust", () => {
      throw new Error("chunk gone");
    });
    const fetchSpy = vi.spyOn(globalThis, "fetch");
    const { gateOnGatewayEngines } = await import("./gate");
    const { readStoredPlatformTrust } = await import("./platformStore");
    const g = gateOnGatewayEngines({
      gatewayBaseUrl: () => "http://127.0.0.1:9",
      translate: t,
      refreshEngines: async () => [{ engine_id: "engine-a", healthy: true }],
      currentEngines: () => [{ engine_id: "engine-a", healthy: true }],
      loadMaintenance: async () => {
        throw new Error("no maintenance source in this test");
      },
    });
    if (kind === "manual check") {
      expect(await g.confidentialTrust()).toBe(false);
      expect(g.getState().confidentialTrustError).toBe(en["lazyPart.failedBody"]);
    } else {
      expect(await g.ensureConfidentialTrust("engine-a")).toMatchObject({ ok: false, message: en["lazyPart.failedBody"] });
    }
    expect(fetchSpy).not.toHaveBeenCalled();
    expect(readStoredPlatformTrust()).toBeNull();
    fetchSpy.mockRestore();
  });
});
