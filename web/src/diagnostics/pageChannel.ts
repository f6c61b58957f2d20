// The desktop page's channel from the program's web-process extension: when a page has none (the
// extension could not be written, was not loaded or is of another build), it works through script
// messages, and why goes to the diagnostics log.
import { shellInternals } from "../bridge/internals";
import { logDiagnostic } from "./diagnosticsLog";

export const PAGE_CHANNEL_UNAVAILABLE = "page channel unavailable";

/** Logs, once, why this page has no channel (the shell's bridge says, now or when it finds out). */
export function logPageChannelProblems(): void {
  shellInternals()?.watchPageChannel?.((why) => logDiagnostic("warn", PAGE_CHANNEL_UNAVAILABLE, why));
}
