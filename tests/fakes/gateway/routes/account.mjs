// The account API: sign-in with a second factor and recovery codes, refresh, /me, registration
// and verification (the dev code is in the reply), password reset, sessions, authenticator
// enrolment, step-up, export, deletion, and the Quorvel API keys.
import { createHmac, randomBytes } from "node:crypto";
import { reply } from "../server.mjs";

const B32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

export function base32(buf) {
  let bits = 0, value = 0, out = "";
  for (const b of buf) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += B32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += B32[(value << (5 - bits)) & 31];
  return out;
}

function unbase32(text) {
  let bits = 0, value = 0;
  const out = [];
  for (const c of text.replace(/=+$/, "").toUpperCase()) {
    value = (value << 5) | B32.indexOf(c);
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 255);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

/** RFC 6238 code (SHA-1, 30 s, 6 digits) of a base32 secret at a time. */
export function totpCode(secret, atMs = Date.now()) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(atMs / 30_000)));
  const h = createHmac("sha1", unbase32(secret)).update(counter).digest();
  const o = h[h.length - 1] & 15;
  return String((h.readUInt32BE(o) & 0x7fffffff) % 1_000_000).padStart(6, "0");
}

const totpOk = (secret, code) => [-1, 0, 1].some((d) => totpCode(secret, Date.now() + d * 30_000) === String(code ?? "").trim());

const b64url = (s) => Buffer.from(s).toString("base64url");

export async function setup(world, state) {
  state.users = new Map(); // id -> user
  state.access = new Map(); // token -> { userId, sessionId }
  state.refresh = new Map(); // token -> { userId, sessionId }
  state.sessions = new Map(); // id -> { id, userId, clientLabel }
  state.mfaTokens = new Map();
  state.stepUp = new Map();
  state.resets = new Map(); // contact -> code
  state.keys = [];
  state.config = { humanVerificationRequired: false, turnstileSiteKey: "" };
  state.accessLifetimeS = 3600;
  let seq = 0;
  const id = (p) => `${p}-${++seq}`;

  const issue = (user, sessionId = id("s")) => {
    if (!state.sessions.has(sessionId)) state.sessions.set(sessionId, { id: sessionId, userId: user.id, clientLabel: "Velmora for Linux" });
    const header = b64url(JSON.stringify({ alg: "none", typ: "JWT" }));
    const payload = b64url(JSON.stringify({ sub: user.id, sid: sessionId, exp: Math.floor(Date.now() / 1000) + state.accessLifetimeS, n: ++seq }));
    const accessToken = `${header}.${payload}.fake`;
    const refreshToken = `r-${randomBytes(12).toString("hex")}`;
    state.access.set(accessToken, { userId: user.id, sessionId });
    state.refresh.set(refreshToken, { userId: user.id, sessionId });
    return { accessToken, refreshToken, apiBaseUrl: world.urls.gateway };
  };

  const bearer = (req) => {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? "");
    const entry = m ? state.access.get(m[1]) : undefined;
    if (!entry || !state.sessions.has(entry.sessionId)) return undefined;
    const exp = JSON.parse(Buffer.from(m[1].split(".")[1], "base64url").toString()).exp;
    if (exp * 1000 <= Date.now()) return undefined;
    const user = state.users.get(entry.userId);
    return user ? { user, sessionId: entry.sessionId } : undefined;
  };
  const authed = (handler) => (req) => {
    const who = bearer(req);
    return who ? handler(req, who) : reply.error(401, "unauthorized");
  };
  const body = (req) => {
    try {
      return req.json() ?? {};
    } catch {
      return {};
    }
  };
  const view = (u) => ({
    id: u.id, username: u.username, email: u.email, phone: u.phone, verificationStatus: u.verified ? "verified" : "pending",
    region: "global", apiBaseUrl: world.urls.gateway, mfaEnabled: !!u.totpSecret, passkeyCount: 0, publicUid: `P${u.id}`,
  });
  const find = (identifier) =>
    [...state.users.values()].find((u) => u.username === identifier || u.email === identifier || (u.phone && u.phone === identifier));
  const signedIn = (user) => {
    if (!user.verified) return reply.json({ error: "verification_required", userId: user.id }, 403);
    if (user.totpSecret) {
      const t = id("mfa");
      state.mfaTokens.set(t, user.id);
      return reply.json({ mfaRequired: true, mfaToken: t });
    }
    return reply.json(issue(user));
  };
  const addUser = (u) => {
    const user = { id: id("u"), username: u.username, email: u.email, phone: u.phone, password: u.password, verified: u.verified ?? true,
      totpSecret: u.totpSecret ?? null, pendingTotp: null, recoveryCodes: u.recoveryCodes ?? [], code: null, deleted: false };
    state.users.set(user.id, user);
    return user;
  };

  const g = world.gateway;
  g.add("GET", "/api/auth/config", () => reply.json({ csrfToken: "csrf-fake", ...state.config }));
  g.add("GET", "/api/auth/regions", () => reply.json({ regions: [{ id: "global", apiBaseUrl: world.urls.gateway }] }));
  g.add("GET", "/api/auth/check-username", (req) => {
    const name = String(req.query.username ?? "");
    return reply.json({ available: !find(name), username: name, reason: find(name) ? "taken" : undefined });
  });
  g.add("GET", "/api/auth/route-preview", (req) =>
    reply.json({ label: "Global", idp: "velmora", region: "global", apiBaseUrl: world.urls.gateway, registerOnThisOrigin: true, authOrigin: world.urls.gateway, country: req.query.country }));
  g.add("POST", "/api/auth/register", (req) => {
    const b = body(req);
    if (!b.username || find(b.username)) return reply.error(409, "username_taken");
    if (String(b.password ?? "").length < 8) return reply.error(400, "invalid_password: must be at least 8 characters");
    const user = addUser({ username: b.username, email: b.email, password: b.password, verified: false });
    user.code = String(100000 + (seq % 900000));
    return reply.json({ userId: user.id, verificationCode: user.code, verificationRequired: true });
  });
  const verify = (req) => {
    const b = body(req);
    const user = b.userId ? state.users.get(b.userId) : find(b.email ?? b.phone);
    if (!user) return reply.error(404, "user_not_found");
    if (String(b.code ?? "").trim() !== user.code) return reply.error(400, "code_invalid");
    user.verified = true;
    user.code = null;
    return reply.json({ ...issue(user), verified: true });
  };
  g.add("POST", "/api/auth/verify", verify);
  g.add("POST", "/api/auth/resend-verification", (req) => {
    const b = body(req);
    const user = b.userId ? state.users.get(b.userId) : find(b.email ?? b.phone);
    if (user) user.code = String(100000 + (++seq % 900000));
    return reply.json({ ok: true, verificationCode: user?.code });
  });
  g.add("POST", "/api/auth/login", (req) => {
    const b = body(req);
    const user = find(b.identifier ?? b.username);
    if (!user || user.deleted || user.password !== b.password) return reply.error(401, "invalid_credentials");
    return signedIn(user);
  });
  g.add("POST", "/api/auth/login/mfa", (req) => {
    const b = body(req);
    const user = state.users.get(state.mfaTokens.get(b.mfaToken));
    if (!user) return reply.error(401, "unauthorized");
    const rc = String(b.recoveryCode ?? "").trim();
    const ok = rc ? user.recoveryCodes.includes(rc) : totpOk(user.totpSecret, b.totpCode);
    if (!ok) return reply.error(400, "code_invalid");
    if (rc) user.recoveryCodes = user.recoveryCodes.filter((c) => c !== rc);
    state.mfaTokens.delete(b.mfaToken);
    return reply.json(issue(user));
  });
  g.add("POST", "/api/auth/refresh", (req) => {
    const b = body(req);
    const entry = state.refresh.get(b.refreshToken);
    if (!entry || !state.sessions.has(entry.sessionId)) return reply.error(401, "unauthorized");
    state.refresh.delete(b.refreshToken);
    return reply.json(issue(state.users.get(entry.userId), entry.sessionId));
  });
  g.add("GET", "/api/auth/me", authed((_req, { user }) => reply.json(view(user))));
  g.add("POST", "/api/auth/logout", authed((_req, { sessionId }) => {
    state.sessions.delete(sessionId);
    return reply.json({ ok: true });
  }));
  g.add("POST", "/api/auth/password-reset/request", (req) => {
    const b = body(req);
    const contact = b.email ?? b.phone;
    if (!contact) return reply.error(400, "identifier_required");
    state.resets.set(contact, "246810");
    return reply.json({ ok: true, devCode: "246810" });
  });
  g.add("POST", "/api/auth/password-reset/verify", (req) => {
    const b = body(req);
    return state.resets.get(b.email ?? b.phone) === String(b.code ?? "") ? reply.json({ ok: true }) : reply.error(400, "code_invalid");
  });
  g.add("POST", "/api/auth/password-reset/confirm", (req) => {
    const b = body(req);
    const contact = b.email ?? b.phone;
    if (state.resets.get(contact) !== String(b.code ?? "")) return reply.error(400, "code_invalid");
    if (String(b.password ?? "").length < 8) return reply.error(400, "invalid_password: must be at least 8 characters");
    const user = find(contact);
    if (user) user.password = b.password;
    state.resets.delete(contact);
    return reply.json({ ok: true });
  });
  g.add("GET", "/api/auth/sessions", authed((_req, { user, sessionId }) =>
    reply.json({ sessions: [...state.sessions.values()].filter((s) => s.userId === user.id).map((s) => ({ ...s, current: s.id === sessionId })) })));
  g.add("POST", "/api/auth/sessions", authed((req, { user }) => {
    const b = body(req);
    for (const s of [...state.sessions.values()]) if (s.userId === user.id && (b.all === true || s.id === b.sessionId)) state.sessions.delete(s.id);
    return reply.json({ ok: true });
  }));
  const passwordOk = (user, b) => user.password === b.password && (!user.totpSecret || totpOk(user.totpSecret, b.totpCode) || !("totpCode" in b));
  g.add("POST", "/api/auth/step-up", authed((req, { user }) => {
    const b = body(req);
    if (!passwordOk(user, b)) return reply.error(401, "invalid_password");
    const t = id("step");
    state.stepUp.set(t, user.id);
    return reply.json({ token: t });
  }));
  g.add("POST", "/api/auth/mfa/totp/enroll", authed((req, { user }) => {
    if (body(req).password !== user.password) return reply.error(401, "invalid_password");
    user.pendingTotp = base32(randomBytes(20));
    return reply.json({ provisioningUri: `otpauth://totp/Velmora:${encodeURIComponent(user.username)}?secret=${user.pendingTotp}&issuer=Velmora` });
  }));
  g.add("POST", "/api/auth/mfa/totp/confirm", authed((req, { user }) => {
    if (!user.pendingTotp || !totpOk(user.pendingTotp, body(req).code)) return reply.error(400, "code_invalid");
    user.totpSecret = user.pendingTotp;
    user.pendingTotp = null;
    user.recoveryCodes = Array.from({ length: 8 }, () => randomBytes(5).toString("hex"));
    return reply.json({ backupCodes: user.recoveryCodes });
  }));
  g.add("POST", "/api/auth/mfa/totp/disable", authed((req, { user }) => {
    const b = body(req);
    if (b.password !== user.password) return reply.error(401, "invalid_password");
    if (!totpOk(user.totpSecret, b.totpCode)) return reply.error(400, "code_invalid");
    user.totpSecret = null;
    user.recoveryCodes = [];
    return reply.json({ ok: true });
  }));
  g.add("POST", "/api/auth/account/password", authed((req, { user, sessionId }) => {
    const b = body(req);
    if (b.currentPassword !== user.password) return reply.error(401, "invalid_password");
    if (String(b.newPassword ?? "").length < 8) return reply.error(400, "invalid_password: must be at least 8 characters");
    user.password = b.newPassword;
    for (const s of [...state.sessions.values()]) if (s.userId === user.id && s.id !== sessionId) state.sessions.delete(s.id);
    return reply.json({ reauthRequired: false });
  }));
  g.add("GET", "/api/auth/account/export", authed((_req, { user }) => reply.json({ user: view(user), exportedAt: new Date().toISOString() })));
  g.add("POST", "/api/auth/account/delete", authed((req, { user }) => {
    if (body(req).password !== user.password) return reply.error(401, "invalid_password");
    user.deleted = true;
    return reply.json({ ok: true, scheduled: true });
  }));
  for (const p of ["/api/auth/webauthn/register/options", "/api/auth/webauthn/login/options", "/api/auth/webauthn/credentials"]) {
    g.add("*", p, () => reply.error(400, "webauthn_not_supported"));
  }

  g.add("GET", "/api/quorvel/keys", authed((_req, { user }) => {
    const keys = state.keys.filter((k) => k.userId === user.id).map(({ userId, secret, ...k }) => (void userId, void secret, k));
    return reply.json({ keys, activeCount: keys.filter((k) => k.revokedAt === null).length, maxActiveKeys: 3, monthlyQuota: 1_000_000, usedThisMonth: 1234 });
  }));
  g.add("POST", "/api/quorvel/keys", authed((req, { user }) => {
    const label = String(body(req).label ?? "").trim();
    if (!label) return reply.error(400, "label_required");
    if (state.keys.filter((k) => k.userId === user.id && k.revokedAt === null).length >= 3) return reply.error(409, "key_limit_reached");
    const secret = `qv_${randomBytes(16).toString("hex")}`;
    state.keys.push({ keyId: id("key"), userId: user.id, label, prefix: secret.slice(0, 8), lastUsedAt: null, revokedAt: null, secret });
    return reply.json({ apiKey: secret });
  }));
  g.add("POST", "/api/quorvel/keys/:id/revoke", authed((req, { user }) => {
    const key = state.keys.find((k) => k.keyId === req.params.id && k.userId === user.id);
    if (!key) return reply.error(404, "not_found");
    key.revokedAt ??= Date.now();
    return reply.json({ ok: true });
  }));

  world.defineCommand("account.add-user", (u) => view(addUser(u)));
  world.defineCommand("account.set-config", (c) => void Object.assign(state.config, c));
  world.defineCommand("account.set-access-lifetime", ({ seconds }) => void (state.accessLifetimeS = seconds));
  // Paths matching `paths` (a pattern; null for none) are refused without a live access token, as
  // the real gateway refuses its confidential and platform endpoints.
  state.bearerRequired = null;
  g.guard((req) => (state.bearerRequired?.test(req.path) && !bearer(req) ? reply.error(401, "unauthorized") : undefined));
  world.defineCommand("account.require-bearer", ({ paths = null }) => void (state.bearerRequired = paths ? new RegExp(paths) : null));
  world.defineCommand("account.totp-code", ({ secret }) => totpCode(secret));
  world.defineCommand("account.user", ({ username }) => {
    const u = find(username);
    return u ? { ...view(u), totpSecret: u.totpSecret, recoveryCodes: u.recoveryCodes, code: u.code } : null;
  });
  world.defineCommand("account.issue", ({ username }) => issue(find(username)));
  world.facts.account = { users: 0 };
}
