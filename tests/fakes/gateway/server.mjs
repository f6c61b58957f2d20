// The core of the fake gateway world: loopback HTTP(S) listeners, one per host role, a router
// with path parameters, CORS for the program's embedded origin, and the request log. The
// endpoints themselves live in routes/*.mjs (see README.md).
import http from "node:http";
import https from "node:https";

/** The origin the program's interface is served from. */
export const EMBEDDED_ORIGIN = "velmora://localhost";

/** Reads a request body whole. */
export function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => resolve(Buffer.concat(parts)));
    req.on("error", reject);
  });
}

// "/v1/vrim/engines/:id/trust" -> matcher giving { id } (parameters percent-decoded).
function compilePath(pattern) {
  const names = [];
  const re = pattern.replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(/\\?:([A-Za-z_]\w*)/g, (_m, name) => {
    names.push(name);
    return "([^/]+)";
  });
  const rx = new RegExp(`^${re}$`);
  return (path) => {
    const m = rx.exec(path);
    if (!m) return null;
    const params = {};
    names.forEach((n, i) => {
      try {
        params[n] = decodeURIComponent(m[i + 1]);
      } catch {
        params[n] = m[i + 1];
      }
    });
    return params;
  };
}

/** The reply helpers a handler returns. */
export const reply = {
  json: (body, status = 200, headers = {}) => ({
    status,
    headers: { "Content-Type": "application/json", ...headers },
    body: typeof body === "string" ? body : JSON.stringify(body),
  }),
  text: (body, status = 200, headers = {}) => ({ status, headers: { "Content-Type": "text/plain", ...headers }, body }),
  bytes: (body, contentType = "application/octet-stream", status = 200) => ({
    status,
    headers: { "Content-Type": contentType },
    body,
  }),
  error: (status, code) => ({
    status,
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ error: code }),
  }),
  /**
   * A body written piece by piece as `pieces` (an async iterable of strings or bytes) yields
   * them; yielding `reply.HANG_UP` drops the connection there. `onClose(aborted)` is called once
   * when the reply ends, `aborted` true when the client went away first.
   */
  stream: (pieces, contentType = "application/octet-stream", status = 200, onClose = () => {}) => ({
    status,
    headers: { "Content-Type": contentType },
    stream: pieces,
    onClose,
  }),
  HANG_UP: Symbol("hang-up"),
};

async function writeStream(res, out) {
  let aborted = false;
  let reported = false;
  const report = (wasAborted) => {
    if (reported) return;
    reported = true;
    out.onClose?.(wasAborted);
  };
  // The client going away is reported at once, not when the script next writes.
  res.on("close", () => {
    if (!res.writableFinished) {
      aborted = true;
      report(true);
    }
  });
  try {
    for await (const piece of out.stream) {
      if (aborted || res.destroyed) {
        aborted = true;
        break;
      }
      if (piece === reply.HANG_UP) {
        res.destroy();
        break;
      }
      res.write(piece);
    }
    if (!aborted && !res.destroyed) res.end();
  } catch {
    res.destroy();
  } finally {
    report(aborted);
  }
}

function corsHeaders(req, allowedOrigins) {
  const origin = req.headers.origin;
  if (!origin || !allowedOrigins.includes(origin)) return {};
  return {
    "Access-Control-Allow-Origin": origin,
    "Access-Control-Allow-Credentials": "true",
    "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
    "Access-Control-Allow-Headers": req.headers["access-control-request-headers"] ?? "*",
    "Access-Control-Expose-Headers": "*",
    "Access-Control-Max-Age": "600",
    Vary: "Origin",
  };
}

/**
 * One listener for one host role ("gateway", "website", "github", ...). `tls` is
 * { key, cert } (PEM) for HTTPS, else plain HTTP.
 */
export class Host {
  constructor(role, { tls, allowedOrigins = [EMBEDDED_ORIGIN], log }) {
    this.role = role;
    this.routes = [];
    this.guards = [];
    this.allowedOrigins = allowedOrigins;
    this.log = log;
    this.tls = tls;
    /** Paths matching this pattern get their connection dropped without an answer. */
    this.hangUp = null;
    const handler = (req, res) => this.#handle(req, res);
    this.server = tls ? https.createServer({ key: tls.key, cert: tls.cert }, handler) : http.createServer(handler);
  }

  /** Adds a route: method ("GET", "POST", ... or "*"), path pattern, handler(req) -> reply. */
  /** A check that runs before every route; an answer it gives is the reply (a refusal, say). */
  guard(check) {
    this.guards.push(check);
  }

  add(method, path, handler, owner = "") {
    this.routes.push({ method: method.toUpperCase(), match: compilePath(path), path, handler, owner });
  }

  async listen(port = 0) {
    await new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, "127.0.0.1", resolve);
    });
    this.port = this.server.address().port;
    this.url = `${this.tls ? "https" : "http"}://127.0.0.1:${this.port}`;
  }

  close() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  async #handle(req, res) {
    const cors = corsHeaders(req, this.allowedOrigins);
    const url = new URL(req.url ?? "/", "http://fake");
    const path = url.pathname;
    if (req.method === "OPTIONS" && req.headers["access-control-request-method"]) {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    let body;
    try {
      body = await readBody(req);
    } catch {
      return;
    }
    const rec = {
      host: this.role,
      method: req.method ?? "GET",
      path,
      query: Object.fromEntries(url.searchParams),
      headers: req.headers,
      body,
      text: () => body.toString("utf8"),
      json: () => JSON.parse(body.toString("utf8")),
      at: Date.now(),
    };
    this.log.push({ host: rec.host, method: rec.method, path: rec.path, headers: rec.headers, body: body.toString("utf8"), at: rec.at });
    if (this.hangUp?.test(path)) {
      req.socket.destroy();
      return;
    }
    let out;
    try {
      out = await this.#dispatch(rec);
    } catch (e) {
      out = reply.json({ error: "fake_gateway_fault", message: String(e?.stack ?? e) }, 500);
    }
    if (out.hangUp) {
      res.destroy();
      return;
    }
    res.writeHead(out.status ?? 200, { ...(out.headers ?? {}), ...cors });
    if (out.stream) {
      res.flushHeaders();
      await writeStream(res, out);
      return;
    }
    res.end(out.body ?? "");
  }

  async #dispatch(rec) {
    for (const g of this.guards) {
      const out = await g(rec);
      if (out) return out;
    }
    let pathMatched = false;
    for (const r of this.routes) {
      const params = r.match(rec.path);
      if (!params) continue;
      pathMatched = true;
      if (r.method !== "*" && r.method !== rec.method) continue;
      rec.params = params;
      const out = await r.handler(rec);
      if (out) return out;
    }
    return pathMatched ? reply.error(405, "method_not_allowed") : reply.error(404, "not_found");
  }
}
