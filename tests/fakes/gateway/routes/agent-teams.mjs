// Agent teams and the remote configuration's extra members. The quota is a simple counter: each
// consumed run adds one to the hourly, daily and monthly use; a run past a limit is refused with
// 429 and the quota. Consumed runs, quota reads and metrics records are kept for the tests.
//
// Commands:
//   agent-teams.quota {mode?, allowed?, maxWorkers?, hourlyLimit?, dailyLimit?, monthlyLimit?, hourlyUsed?, ...}
//                              set members of the quota (a member set to null is left out of replies)
//   agent-teams.consumed       the consume requests received (their bodies)
//   agent-teams.metrics        the metrics records received ({path, body})
//   config.set {...}           members added to GET /api/config (e.g. agentTeamsEnabled,
//                              deploymentRegion, cnContentGuardEnabled, metricsIngestEnabled)
//
// GET /api/config is answered here once config.set has added a member (the skills module's
// `tamberloEnabled` is kept); before that the skills module answers it.
import { reply } from "../server.mjs";

export async function setup(world, state) {
  state.quota = { mode: "standard", allowed: true, maxWorkers: 4, hourlyUsed: 0, hourlyLimit: 5, dailyUsed: 0, dailyLimit: 20, monthlyUsed: 0, monthlyLimit: 200, loadGateBlocked: false };
  state.consumed = [];
  state.metrics = [];
  state.reads = 0;
  world.state.shared.config = world.state.shared.config ?? {};

  const quotaNow = () => {
    const q = Object.fromEntries(Object.entries(state.quota).filter(([, v]) => v !== null));
    const over = (u, l) => l > 0 && u >= l;
    q.allowed = state.quota.allowed !== false && !over(q.hourlyUsed, q.hourlyLimit) && !over(q.dailyUsed, q.dailyLimit) && !over(q.monthlyUsed, q.monthlyLimit);
    return q;
  };
  const signedIn = (req) => /^Bearer \S+/.test(String(req.headers.authorization ?? ""));

  world.gateway.add("GET", "/api/config", () => {
    const extra = world.state.shared.config;
    if (Object.keys(extra).length === 0) return undefined;
    return reply.json({ chatHistoryTtlDays: 7, tamberloEnabled: world.state.skills?.enabled !== false, ...extra });
  });
  world.gateway.add("GET", "/api/agent-teams/quota", (req) => {
    if (!signedIn(req)) return reply.error(401, "unauthorized");
    state.reads += 1;
    return reply.json(quotaNow());
  });
  world.gateway.add("POST", "/api/agent-teams/consume", (req) => {
    if (!signedIn(req)) return reply.error(401, "agent_teams_not_allowed");
    const body = req.json();
    state.consumed.push(body);
    const q = quotaNow();
    if (!q.allowed) return reply.json({ error: "agent_teams_quota_exceeded", retryAfterMs: 3_600_000, status: q }, 429);
    for (const k of ["hourlyUsed", "dailyUsed", "monthlyUsed"]) state.quota[k] = (state.quota[k] ?? 0) + 1;
    return reply.json({ ok: true, status: quotaNow() });
  });
  world.gateway.add("POST", "/metrics/:kind", (req) => {
    state.metrics.push({ path: req.path, body: req.json() });
    return reply.json({ ok: true });
  });

  world.defineCommand("agent-teams.quota", (q) => void Object.assign(state.quota, q));
  world.defineCommand("agent-teams.consumed", () => state.consumed);
  world.defineCommand("agent-teams.metrics", () => state.metrics);
  world.defineCommand("config.set", (c) => void Object.assign(world.state.shared.config, c));
}
