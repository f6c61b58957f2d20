// A small HTTP server on 127.0.0.1 standing in for the maker's gateway in tests.
import { createServer, type IncomingHttpHeaders, type Server } from "node:http";
import type { AddressInfo } from "node:net";

export interface RecordedRequest {
  method: string;
  path: string;
  headers: IncomingHttpHeaders;
  body: string;
}

export interface FakeReply {
  status?: number;
  headers?: Record<string, string>;
  body?: string | object;
  /** No answer: the connection is closed as if the network had failed. */
  drop?: boolean;
  /** The headers and the first half of the body, then the connection is closed. */
  cut?: boolean;
  /** The answer waits until this settles. */
  held?: Promise<unknown>;
}

export interface FakeGateway {
  base: string;
  requests: RecordedRequest[];
  /** Sets the reply for a path ("METHOD /path" or "/path" for any method). */
  reply(route: string, reply: FakeReply | ((req: RecordedRequest) => FakeReply)): void;
  close(): Promise<void>;
}

export async function startFakeGateway(): Promise<FakeGateway> {
  const routes = new Map<string, FakeReply | ((req: RecordedRequest) => FakeReply)>();
  const requests: RecordedRequest[] = [];
  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      const path = (req.url ?? "/").split("?")[0]!;
      const rec: RecordedRequest = {
        method: req.method ?? "GET",
        path,
        headers: req.headers,
        body: Buffer.concat(chunks).toString("utf8"),
      };
      requests.push(rec);
      const route = routes.get(`${rec.method} ${path}`) ?? routes.get(path);
      const r: FakeReply = typeof route === "function" ? route(rec) : route ?? { status: 404, body: { error: "not_found" } };
      void Promise.resolve(r.held).then(() => answer(r));
    });
    const answer = (r: FakeReply) => {
      if (r.drop) {
        req.socket.destroy();
        return;
      }
      const body = typeof r.body === "string" ? r.body : r.body === undefined ? "" : JSON.stringify(r.body);
      res.writeHead(r.status ?? 200, {
        "Content-Type": typeof r.body === "string" ? "text/plain" : "application/json",
        ...(r.cut ? { "Content-Length": String(Buffer.byteLength(body)) } : {}),
        ...(r.headers ?? {}),
      });
      if (r.cut) {
        res.write(body.slice(0, body.length >> 1), () => req.socket.destroy());
        return;
      }
      res.end(body);
    };
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    base: `http://127.0.0.1:${port}`,
    requests,
    reply(route, reply) {
      routes.set(route, reply);
    },
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
