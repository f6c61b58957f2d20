// The skills hub (Tamberlo) of the fake world: list with paging and search, read, history,
// create, update and delete. The caller is the bearer token's user (`skills.users` maps tokens
// to user ids; any other token is "user-1"); requests without a token see summaries only.
//
// Commands:
//   skills.add {id?, title, description?, steps?, creator_id?}   put a skill in the catalogue
//   skills.list                                                  the catalogue with histories
//   skills.fail {status, body, contentType?} | {}                answer the next hub request so (once)
//   skills.user {token, userId}                                  the user a bearer token stands for
//   skills.enable {enabled}                                      the remote configuration's `tamberloEnabled`
//
// GET /api/config (the remote configuration) is answered here with `tamberloEnabled` alone until a
// module that serves the whole configuration exists (a route earlier in name order takes it over).
import { randomUUID } from "node:crypto";

import { reply } from "../server.mjs";

export async function setup(world, state) {
  state.skills = [];
  state.users = {};
  state.nextFailure = null;
  state.enabled = true;
  let clock = Date.UTC(2026, 0, 5, 10, 0, 0);
  const now = () => new Date((clock += 60_000)).toISOString();

  const userOf = (req) => {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? "");
    return m ? (state.users[m[1]] ?? "user-1") : null;
  };
  const summary = ({ id, title, description, semver, updated_at, creator_id }) => ({ id, title, description, semver, updated_at, creator_id });
  const full = (s) => ({ ...summary(s), steps: s.steps });
  const bump = (semver) => {
    const [a, b, c] = semver.split(".").map(Number);
    return `${a}.${b}.${c + 1}`;
  };
  const add = ({ id = randomUUID(), title, description = "", steps = [], creator_id = "user-1" }) => {
    const at = now();
    const skill = {
      id,
      title,
      description,
      steps,
      semver: "1.0.0",
      updated_at: at,
      creator_id,
      history: [{ version_id: randomUUID(), semver: "1.0.0", created_at: at }],
    };
    state.skills.push(skill);
    return skill;
  };
  const payloadOf = (req) => {
    const body = req.json();
    const ok = body && typeof body.title === "string" && body.title.trim() !== "" && Array.isArray(body.steps) && body.steps.length > 0;
    return ok
      ? {
          title: body.title,
          description: typeof body.description === "string" ? body.description : "",
          steps: body.steps.map(String),
        }
      : null;
  };
  const guard = (handler) => (req) => {
    if (state.nextFailure) {
      const f = state.nextFailure;
      state.nextFailure = null;
      return {
        status: f.status,
        headers: { "Content-Type": f.contentType ?? "application/json" },
        body: f.body,
      };
    }
    return handler(req);
  };
  const find = (req) => state.skills.find((s) => s.id === req.params.id);
  const mine = (req, s) => userOf(req) === s.creator_id;
  // A missing skill, or one of another user, for an edit or delete.
  const refuseOthers = (req, s, verb) => {
    if (!s) return reply.json({ error: "not_found", detail: "No such skill" }, 404);
    if (!mine(req, s)) return reply.json({ error: "forbidden", detail: `Only the creator may ${verb} this skill` }, 403);
    return null;
  };

  world.gateway.add(
    "GET",
    "/v1/skills",
    guard((req) => {
      const q = String(req.query.q ?? "").toLowerCase();
      const offset = Number(req.query.offset ?? 0) || 0;
      const limit = Number(req.query.limit ?? 20) || 20;
      const hits = state.skills.filter((s) => q === "" || `${s.title}\n${s.description}`.toLowerCase().includes(q));
      return reply.json({
        skills: hits.slice(offset, offset + limit).map(summary),
        total: hits.length,
      });
    }),
  );
  world.gateway.add(
    "POST",
    "/v1/skills",
    guard((req) => {
      const user = userOf(req);
      if (!user) return reply.error(401, "sign_in_required");
      const p = payloadOf(req);
      if (!p) return reply.json({ error: "invalid_request", detail: "title and steps are required" }, 400);
      return reply.json({ skill: full(add({ ...p, creator_id: user })) }, 201);
    }),
  );
  world.gateway.add(
    "GET",
    "/v1/skills/:id",
    guard((req) => {
      if (!userOf(req)) return reply.json({ error: "sign_in_required", detail: "Sign in to read steps" }, 401);
      const s = find(req);
      return s ? reply.json({ skill: full(s) }) : reply.json({ error: "not_found", detail: "No such skill" }, 404);
    }),
  );
  world.gateway.add(
    "GET",
    "/v1/skills/:id/history",
    guard((req) => {
      if (!userOf(req)) return reply.json({ error: "sign_in_required", detail: "Sign in to read history" }, 401);
      const s = find(req);
      return s ? reply.json({ history: [...s.history].reverse() }) : reply.json({ error: "not_found", detail: "No such skill" }, 404);
    }),
  );
  world.gateway.add(
    "PUT",
    "/v1/skills/:id",
    guard((req) => {
      const s = find(req);
      const refused = refuseOthers(req, s, "edit");
      if (refused) return refused;
      const p = payloadOf(req);
      if (!p) return reply.json({ error: "invalid_request", detail: "title and steps are required" }, 400);
      Object.assign(s, p, { semver: bump(s.semver), updated_at: now() });
      s.history.push({
        version_id: randomUUID(),
        semver: s.semver,
        created_at: s.updated_at,
      });
      return reply.json({ skill: full(s) });
    }),
  );
  world.gateway.add(
    "DELETE",
    "/v1/skills/:id",
    guard((req) => {
      const s = find(req);
      const refused = refuseOthers(req, s, "delete");
      if (refused) return refused;
      state.skills = state.skills.filter((x) => x !== s);
      return reply.json({ ok: true });
    }),
  );

  world.gateway.add("GET", "/api/config", () => reply.json({ chatHistoryTtlDays: 7, tamberloEnabled: state.enabled }));
  world.defineCommand("skills.enable", ({ enabled }) => {
    state.enabled = enabled !== false;
  });
  world.defineCommand("skills.add", (skill) => full(add(skill)));
  world.defineCommand("skills.list", () => state.skills);
  world.defineCommand("skills.fail", (f) => {
    state.nextFailure = f && typeof f.status === "number" ? f : null;
  });
  world.defineCommand("skills.user", ({ token, userId }) => {
    state.users[token] = userId;
  });
}
