// The confidential route as the end-to-end run calls it under WebDriver (see app/automation.ts):
// one message to the chosen engine through the native crypto commands and the streaming POST,
// answered as plain data with the open response sessions counted afterwards.
import { nativeInvoke } from "../transport/runtimePorts";
import { trustPorts } from "../trust/ports";
import { envelopeKeyId, loadConfidentialCryptoPort } from "./cryptoPort";
import { streamConfidentialChatViaNativeHttp } from "./route";
import { TranscriptError } from "./transcript";

async function sessionCount(): Promise<number | null> {
  const invoke = nativeInvoke();
  return invoke ? ((await invoke("vrim_client_active_session_count")) as number) : null;
}

export const confidentialAutomation = Object.freeze({
  /**
   * Sends `text`; with `stopAfterFirstDelta` the reply is stopped as soon as its first text shows.
   * `firstDeltaMs` is the time from the call to the first text (the benchmarks read it).
   */
  chat: async (args: { engineId: string; model: string; text: string; enableThinking?: boolean; stopAfterFirstDelta?: boolean }) => {
    const stop = new AbortController();
    const deltas: string[] = [];
    // A timing bench's page has the system's clock to the microsecond; the page's own counts whole milliseconds.
    const clock = (globalThis as { __velmoraClock?: () => number }).__velmoraClock ?? (() => performance.now());
    const started = clock();
    let firstDeltaMs: number | null = null;
    const phases: string[] = [];
    try {
      const crypto = await loadConfidentialCryptoPort();
      const r = await streamConfidentialChatViaNativeHttp({
        apiBase: trustPorts().deployment.gatewayBase(),
        engineId: args.engineId,
        tlsClientCertSha256: "",
        kid: envelopeKeyId(),
        model: args.model,
        messages: [{ role: "user", content: args.text }],
        conversationId: `e2e-${Date.now()}`,
        crypto,
        signal: stop.signal,
        enableThinking: args.enableThinking ?? false,
        onPhase: (p) => void phases.push(p),
        onDelta: (t) => {
          if (firstDeltaMs === null) firstDeltaMs = clock() - started;
          deltas.push(t);
          if (args.stopAfterFirstDelta) stop.abort();
        },
      });
      return {
        ok: true,
        text: r.text,
        transcript: r.transcript,
        finishReason: r.finishReason ?? null,
        deltas: deltas.length,
        firstDeltaMs,
        phases,
        sessions: await sessionCount(),
      };
    } catch (e) {
      return {
        ok: false,
        name: e instanceof Error ? e.name : "Error",
        code: e instanceof TranscriptError ? e.code : null,
        message: e instanceof Error ? e.message : String(e),
        lastText: deltas.at(-1) ?? "",
        phases,
        sessions: await sessionCount(),
      };
    }
  },
});
