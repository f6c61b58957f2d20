import { expect, test } from "vitest";
import { SESSION_KEYS, SETTINGS_KEYS } from "./keys";

test("every key is a velmora. key in dotted form, listed once", () => {
  const keys = SETTINGS_KEYS.map((k) => k.key);
  expect(new Set(keys).size).toBe(keys.length);
  for (const k of SETTINGS_KEYS) {
    expect(k.key).toMatch(k.prefix ? /^velmora\.[A-Za-z0-9.:-]+$/ : /^velmora\.[A-Za-z0-9-]+(\.[A-Za-z0-9]+)*$/);
    if (k.legacy) expect(k.legacy).toMatch(/^velmora\./);
  }
});

test("only per-run values live in session storage", () => {
  expect([...SESSION_KEYS].sort()).toEqual(
    [
      "velmora.agentTeams.v1",
      "velmora.auth.csrf",
      "velmora.auth.hostedSession",
      "velmora.auth.loginSendStash.v1",
      "velmora.auth.passkeyEnrollNudge.pending.v1",
      "velmora.pendingVerification.v1",
    ].sort(),
  );
});
