// The epoch window policy and the bounds it puts on an engine's epoch, each edge on both sides.
import { describe, expect, test } from "vitest";
import { assertEpochWithinPolicy, parseEpochWindowPolicy } from "./engineTrust";
import { encodeBase64Url } from "./bytes";

const reason = (f: () => unknown) => {
  try {
    f();
    return "ok";
  } catch (e) {
    return (e as { reason?: string; code?: string }).reason ?? (e as { code?: string }).code ?? String(e);
  }
};

describe("epoch window policy", () => {
  const good = { max_lifetime_ms: 2_592_000_000, max_overlap_ms: 7_200_000, skew_ms: 300_000, grace_ms: 900_000 };
  test.each([
    ["the built-in figures", good, "ok"],
    ["no skew or grace", { ...good, skew_ms: 0, grace_ms: 0 }, "ok"],
    ["a lifetime of 0", { ...good, max_lifetime_ms: 0 }, "epoch_policy_field_invalid"],
    ["an overlap of 0", { ...good, max_overlap_ms: 0 }, "epoch_policy_field_invalid"],
    ["a negative skew", { ...good, skew_ms: -1 }, "epoch_policy_field_invalid"],
    ["a negative grace", { ...good, grace_ms: -1 }, "epoch_policy_field_invalid"],
    ["a fraction", { ...good, skew_ms: 0.5 }, "epoch_policy_field_invalid"],
    ["a number as text", { ...good, grace_ms: "900000" }, "epoch_policy_field_invalid"],
    ["an endless lifetime", { ...good, max_lifetime_ms: Number.POSITIVE_INFINITY }, "epoch_policy_field_invalid"],
    ["an overlap as long as the lifetime", { ...good, max_overlap_ms: 2_592_000_000 }, "epoch_policy_overlap_not_binding"],
    ["an overlap 1 ms shorter", { ...good, max_overlap_ms: 2_591_999_999 }, "ok"],
    ["not an object", [good], "epoch_policy_not_an_object"],
  ])("%s: %s", (_name, raw, want) => {
    expect(reason(() => parseEpochWindowPolicy(raw))).toBe(want);
  });
});

describe("an epoch within the policy", () => {
  const policy = parseEpochWindowPolicy({ max_lifetime_ms: 86_400_000, max_overlap_ms: 3_600_000, skew_ms: 300_000, grace_ms: 0 });
  const NOW = Date.parse("2026-12-18T12:00:00Z");
  const at = (ms: number) => new Date(NOW + ms).toISOString();
  const bundle = (nb: string, na: string, attested?: { not_before: string; not_after: string }) => ({
    epoch_id: "e-1",
    not_before: nb,
    not_after: na,
    ...(attested ? { attestation: { cpu_tee: { quote: encodeBase64Url(new TextEncoder().encode(JSON.stringify({ v: 2, kind: "sev-snp", claims: { epoch: attested } }))) } } } : {}),
  });
  test.each([
    ["a day that started an hour ago", at(-3_600_000), at(82_800_000), "ok"],
    ["a lifetime of exactly the maximum", at(-3_600_000), at(82_800_000), "ok"],
    ["a lifetime 1 ms over the maximum", at(-3_600_000), at(82_800_001), "epoch_lifetime_too_long"],
    ["not_after equal to not_before", at(0), at(0), "epoch_window_invalid"],
    ["not_after before not_before", at(1), at(0), "epoch_window_invalid"],
    ["a start that does not parse", "soon", at(60_000), "epoch_window_invalid"],
    ["an end that does not parse", at(0), "later", "epoch_window_invalid"],
    ["a start exactly the skew ahead", at(300_000), at(3_600_000), "ok"],
    ["a start 1 ms further ahead", at(300_001), at(3_600_000), "epoch_not_before_in_future"],
    ["an end exactly the skew ago", at(-3_600_000), at(-300_000), "ok"],
    ["an end 1 ms further back", at(-3_600_000), at(-300_001), "epoch_expired"],
  ])("%s: %s", (_name, nb, na, want) => {
    expect(reason(() => assertEpochWithinPolicy(bundle(nb, na) as never, policy, NOW))).toBe(want);
  });
  test("the attested window must be the bundle's, both ends", () => {
    const nb = at(-3_600_000);
    const na = at(3_600_000);
    expect(reason(() => assertEpochWithinPolicy(bundle(nb, na, { not_before: nb, not_after: na }) as never, policy, NOW))).toBe("ok");
    expect(reason(() => assertEpochWithinPolicy(bundle(nb, na, { not_before: at(-3_599_000), not_after: na }) as never, policy, NOW))).toBe("epoch_window_mismatch");
    expect(reason(() => assertEpochWithinPolicy(bundle(nb, na, { not_before: nb, not_after: at(3_599_000) }) as never, policy, NOW))).toBe("epoch_window_mismatch");
  });
});
