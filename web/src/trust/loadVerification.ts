// The verification code (the platform's and the engines' evidence, the signed manifests, the
// golden digests, trust freshness): a part of its own, loaded with the first check or
// encryption; when it cannot be loaded the caller's `failedText` (when given) is the error.
export function loadVerification(failedText?: string) {
  return Promise.all([import("./engineTrust"), import("./platformTrust"), import("./freshness")]).then(
    ([engine, platform, freshness]) => ({ ...engine, ...platform, ...freshness }),
    (err: unknown) => {
      throw failedText ? new Error(failedText) : err;
    },
  );
}
