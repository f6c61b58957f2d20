// A fake web search service on 127.0.0.1: the user's own search endpoint as the client search
// of the interface calls it. GET /search?q=... and POST /search with a JSON body {"q": ...}
// answer hits in one of the JSON shapes search services use (`shape`), pointing at pages of
// `pageBase` (the fake world's public-looking website). Every request is recorded.
//
// Library use:  const svc = await startFakeSearchService({ pageBase: "https://www.velmora.test/pages" });
//               svc.url; svc.setShape("bing"); svc.setHits("query", [{ title, url, snippet }]); svc.requests
// Command line: node tests/fakes/search-service.mjs [port]  prints "ready <url>"

import http from "node:http";

export const SHAPES = ["array", "results", "hits", "items", "documents", "brave", "bing", "serp", "error"];

const slug = (q) => q.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 40) || "query";

/** Hits written in one service's shape. */
export function shaped(shape, hits) {
  const plain = hits.map((h) => ({ url: h.url, title: h.title, snippet: h.snippet }));
  switch (shape) {
    case "array":
      return plain;
    case "results":
      return { results: hits.map((h) => ({ link: h.url, name: h.title, description: h.snippet })) };
    case "hits":
      return { hits: plain };
    case "items":
      return { items: hits.map((h) => ({ link: h.url, title: h.title, snippet: h.snippet })) };
    case "documents":
      return { documents: hits.map((h) => ({ url: h.url, title: h.title, content: h.snippet })) };
    case "brave":
      return { type: "search", web: { results: hits.map((h) => ({ url: h.url, title: h.title, description: h.snippet })) } };
    case "bing":
      return { webPages: { value: hits.map((h) => ({ url: h.url, name: h.title, snippet: h.snippet })) } };
    case "serp":
      return { data: { organic_results: hits.map((h) => ({ link: h.url, title: h.title, snippet: h.snippet })) } };
    case "error":
      return { error: "quota exhausted" };
    default:
      throw new Error(`unknown shape ${shape}`);
  }
}

export async function startFakeSearchService(options = {}) {
  const pageBase = (options.pageBase ?? "https://www.velmora.test/pages").replace(/\/+$/, "");
  let shape = options.shape ?? "results";
  const fixed = new Map();
  const requests = [];
  const hitsFor = (q) =>
    fixed.get(q) ?? [1, 2].map((n) => ({ url: `${pageBase}/${slug(q)}-${n}`, title: `${q} — source ${n}`, snippet: `Snippet ${n} about ${q}.` }));

  const server = http.createServer((req, res) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      const raw = Buffer.concat(parts).toString("utf8");
      let q = url.searchParams.get("q") ?? "";
      if (req.method === "POST") {
        try {
          q = JSON.parse(raw).q ?? q;
        } catch {
          /* not JSON */
        }
      }
      requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers, body: raw, q });
      if (url.pathname !== "/search") {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: "not_found" }));
        return;
      }
      const s = url.searchParams.get("shape") ?? shape;
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(shaped(s, hitsFor(q))));
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, "127.0.0.1", resolve);
  });
  const port = server.address().port;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    setShape(s) {
      if (!SHAPES.includes(s)) throw new Error(`unknown shape ${s}`);
      shape = s;
    },
    setHits(q, hits) {
      fixed.set(q, hits);
    },
    close() {
      return new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      });
    },
  };
}

const isMain = import.meta.url === `file://${process.argv[1]}`;
if (isMain) {
  const svc = await startFakeSearchService({ port: Number(process.argv[2] ?? 0) });
  console.log(`ready ${svc.url}`);
  const stop = async () => {
    await svc.close();
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
