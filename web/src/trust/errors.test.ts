// The trust errors' names, reasons and messages, and the security entries of the diagnostics log:
// which fields are redacted, how long a text may be, and what is left out.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { EngineChallengeError, EngineTrustError, EpochBoundsError, EpochPolicyError, PlatformTrustError, errorMessage, logSecurityEvent } from "./errors";
import { configureTrustPorts, resetTrustPorts } from "./ports";

describe("error classes", () => {
  test.each([
    ["EngineTrustError", EngineTrustError],
    ["PlatformTrustError", PlatformTrustError],
    ["EpochBoundsError", EpochBoundsError],
    ["EngineChallengeError", EngineChallengeError],
  ] as const)("%s carries its name and reason; the message defaults to the reason", (name, Cls) => {
    const plain = new Cls("some_reason");
    expect([plain.name, plain.reason, plain.message, plain instanceof Error]).toEqual([name, "some_reason", "some_reason", true]);
    const told = new Cls("some_reason", "what happened");
    expect([told.reason, told.message]).toEqual(["some_reason", "what happened"]);
  });
  test("an epoch policy error carries its code and message", () => {
    const e = new EpochPolicyError("epoch_expired", "the epoch ended");
    expect([e.name, e.code, e.message]).toEqual(["EpochPolicyError", "epoch_expired", "the epoch ended"]);
  });
  test.each([
    [new Error("boom"), "boom"],
    ["plain text", "plain text"],
    [42, "42"],
    [null, "null"],
  ])("the message of %j is %j", (e, text) => {
    expect(errorMessage(e)).toBe(text);
  });
});

describe("security entries", () => {
  let lines: [string, string, string | undefined][];
  beforeEach(() => {
    lines = [];
    configureTrustPorts({ logDiagnostic: (level, message, detail) => void lines.push([level, message, detail]) });
  });
  afterEach(() => resetTrustPorts());
  const detail = () => JSON.parse(lines[0]![2]!) as Record<string, unknown>;

  test.each([
    "password",
    "userPasswd",
    "Authorization",
    "cookie",
    "clientSecret",
    "privateKey",
    "private_key",
    "keyPem",
    "key_pem",
    "apiKey",
    "api_key",
    "accessToken",
    "prompt",
    "body",
    "envelope",
    "quote",
    "certPem",
    "certificate_pem",
    "certificate",
    "vcekCertificate",
    "certChain",
    "tlsCert",
    "refreshToken",
    "systemPrompt",
    "requestBody",
    "signedEnvelope",
    "quoteHex",
    "email",
    "e_mail",
    "userEmail",
    "phone",
    "phoneNumber",
  ])("a field named %s is redacted", (field) => {
    logSecurityEvent("test", { [field]: "s3cret", reason: "ok" });
    expect(detail()).toEqual({ [field]: "[redacted]", reason: "ok" });
  });

  test("other fields are kept; texts are cut to 240 characters; empty fields are left out", () => {
    logSecurityEvent("engine_trust_verified", {
      engineId: "e1",
      long: "x".repeat(241),
      exact: "y".repeat(240),
      count: 3,
      ok: false,
      list: ["a"],
      missing: undefined,
      none: null,
      token: undefined,
      password: null,
    });
    expect(lines.map(([level, message]) => [level, message])).toEqual([["info", "security.engine_trust_verified"]]);
    expect(detail()).toEqual({ engineId: "e1", long: "x".repeat(240), exact: "y".repeat(240), count: 3, ok: false, list: ["a"] });
  });

  test("fields that cannot be written as JSON leave the detail empty, and the entry is still written", () => {
    logSecurityEvent("odd", { n: 1n });
    expect(lines).toEqual([["info", "security.odd", ""]]);
  });
});
