// The verification code is loaded once and kept; a load that failed is tried again.
import { afterEach, expect, test, vi } from "vitest";

afterEach(() => {
  vi.doUnmock("./platformTrust");
  vi.resetModules();
});

test("a failed load gives the caller's text, and the next caller loads the code again and keeps it", async () => {
  vi.resetModules();
  let attempts = 0;
  vi.doMock("./platformTrust", async (orig) => {
    attempts += 1;
    if (attempts === 1) throw new Error("chunk gone");
    return await orig<typeof import("./platformTrust")>();
  });
  const { loadVerification } = await import("./loadVerification");
  await expect(loadVerification("could not load")).rejects.toThrow("could not load");
  const first = await loadVerification();
  expect(typeof first.requireFreshEngineTrustForEncrypt).toBe("function");
  expect(await loadVerification()).toBe(first);
  expect(attempts).toBe(2);
});
