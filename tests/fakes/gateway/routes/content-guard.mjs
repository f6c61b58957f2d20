// The gateway's content guard under /api/guard/. Verdicts are scripted by words: a checked text
// holding one of the blocked words is refused with its risk and categories.
//
// Commands:
//   content-guard.set {configured?, block?: [{word, riskLevel?, categories?, phase?}], suggestion?, streamDelayMs?}
//       configured: what GET /api/guard/config answers (true by default);
//       streamDelayMs: how long check-stream takes to answer (0 by default);
//       block: words refused by check-prompt (phase "prompt"), check-stream ("stream") or both;
//       suggestion: the text suggest-rewrite answers
//   content-guard.requests   the guard requests received ({path, body})
//   content-guard.sizes      the same without their bodies: {path, chars} (chars: the checked
//                            reply's length for check-stream), for runs whose bodies are large
//   content-guard.reset      back to configured, no blocked words, no requests
import { reply } from "../server.mjs";

export async function setup(world, state) {
  const reset = () => {
    state.configured = true;
    state.block = [];
    state.suggestion = "Please describe a safe alternative.";
    state.requests = [];
    state.streamDelayMs = 0;
  };
  reset();
  const verdict = (text, phase) => {
    const hit = state.block.find((b) => (!b.phase || b.phase === phase) && text.toLowerCase().includes(String(b.word).toLowerCase()));
    return hit ? { allowed: false, riskLevel: hit.riskLevel ?? "high", categories: hit.categories ?? [], phase } : { allowed: true, riskLevel: null, categories: [] };
  };
  const record = (req) => {
    const body = req.method === "GET" ? null : req.json();
    state.requests.push({ path: req.path, body });
    return body;
  };
  world.gateway.add("GET", "/api/guard/config", (req) => {
    record(req);
    return reply.json({ guardConfigured: state.configured });
  });
  world.gateway.add("POST", "/api/guard/check-prompt", (req) => {
    const body = record(req);
    if (!state.configured) return reply.error(503, "guard_not_configured");
    const last = [...(body.messages ?? [])].reverse().find((m) => m.role === "user");
    return reply.json(verdict(String(last?.content ?? ""), "prompt"));
  });
  world.gateway.add("POST", "/api/guard/check-stream", async (req) => {
    const body = record(req);
    if (state.streamDelayMs > 0) await new Promise((resolve) => setTimeout(resolve, state.streamDelayMs));
    if (!state.configured) return reply.error(503, "guard_not_configured");
    return reply.json(verdict(String(body.assistantText ?? ""), "stream"));
  });
  world.gateway.add("POST", "/api/guard/suggest-rewrite", (req) => {
    record(req);
    return reply.json({ suggestion: state.suggestion });
  });
  world.defineCommand("content-guard.set", (s) => {
    if (s.configured !== undefined) state.configured = s.configured;
    if (s.block !== undefined) state.block = s.block;
    if (s.suggestion !== undefined) state.suggestion = s.suggestion;
    if (s.streamDelayMs !== undefined) state.streamDelayMs = s.streamDelayMs;
  });
  world.defineCommand("content-guard.requests", () => state.requests);
  world.defineCommand("content-guard.sizes", () => state.requests.map((r) => ({ path: r.path, chars: String(r.body?.assistantText ?? "").length })));
  world.defineCommand("content-guard.reset", () => reset());
}
