// A confidential reply whose signed transcript ended before its final frame: the text read so
// far is kept, marked incomplete, and never shown as a verified whole.

export class ConfidentialReplyCutShortError extends Error {
  constructor() {
    super("the confidential reply was cut short: the engine's signed transcript ended before its final frame, so the text may be incomplete");
    this.name = "ConfidentialReplyCutShortError";
  }
}

export function isConfidentialReplyCutShort(err: unknown): err is ConfidentialReplyCutShortError {
  return err instanceof ConfidentialReplyCutShortError;
}
