// The verification code (the platform's and the engines' evidence, the signed manifests, the
// golden digests, trust freshness): a part of its own, loaded with the first check or
// encryption; when it cannot be loaded the caller's `failedText` (when given) is the error.
const load = () => Promise.all([import("./engineTrust"), import("./platformTrust"), import("./freshness")]).then(([engine, platform, freshness]) => ({ ...engine, ...platform, ...freshness }));

// Loaded once: every confidential message asks for it, and going through the module loader
// again for parts already loaded cost each one about half a millisecond. A failed load is tried
// again by the next caller.
let loaded: ReturnType<typeof load> | null = null;

export function loadVerification(failedText?: string) {
  if (!loaded) {
    loaded = load();
    loaded.catch(() => {
      loaded = null;
    });
  }
  return loaded.catch((err: unknown) => {
    throw failedText ? new Error(failedText) : err;
  });
}
