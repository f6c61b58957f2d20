// Web search of the fake world: the gateway's server search, the search orchestrator (NDJSON in
// pieces that split lines), the research admission and the URL fetch service, and the pages of
// the public-looking website that search hits point at (`https://<website>/pages/<name>`).
//
// Commands:
//   search.page {name, body, contentType?, status?}   serve a page (HTML by default)
//   search.admit {status, body} | {}                  answer research admission so (default: admitted)
//   search.orchestrate {lines} | {}                   the orchestrator's NDJSON objects (default: built from the query)
//
// Pages not set by a command are made up from their name: an HTML page whose text names it.
import { reply } from "../server.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function setup(world, state) {
  state.pages = {};
  state.admit = null;
  state.orchestrate = null;
  const pageBase = `${world.urls.website}/pages`;
  const hitsFor = (q) => [1, 2].map((n) => ({ title: `${q} — gateway source ${n}`, url: `${pageBase}/gw-${n}`, snippet: `Gateway snippet ${n}.` }));

  world.website.add("GET", "/pages/:name", (req) => {
    const page = state.pages[req.params.name];
    if (page) return { status: page.status ?? 200, headers: { "Content-Type": page.contentType ?? "text/html; charset=utf-8" }, body: page.body };
    const name = req.params.name;
    return {
      status: 200,
      headers: { "Content-Type": "text/html; charset=utf-8" },
      body: `<!doctype html><html><head><title>${name}</title><style>p{}</style></head><body><h1>Page ${name}</h1><p>Text of the page ${name}.</p><script>var x=1;</script></body></html>`,
    };
  });

  world.gateway.add("POST", "/api/search", (req) => {
    const q = req.json()?.query ?? "";
    return reply.json({ results: hitsFor(q) });
  });

  world.gateway.add("POST", "/api/search/admit", () => (state.admit ? reply.json(state.admit.body ?? {}, state.admit.status ?? 200) : reply.json({ quota: { remaining: 5 } })));

  world.gateway.add("POST", "/api/search/orchestrate", (req) => {
    const body = req.json() ?? {};
    const lines = state.orchestrate ?? [
      { type: "status", phase: "search_query", detail: body.queries?.[0] ?? body.userText },
      { type: "progress", phase: "search", detail: `query: ${body.userText}` },
      { type: "progress", phase: "merge" },
      { type: "result", queries: body.queries ?? [], results: hitsFor(body.userText ?? "") },
    ];
    const text = lines.map((l) => JSON.stringify(l)).join("\n") + "\n";
    // Pieces of 17 bytes, so that lines (and characters) are split across reads.
    async function* pieces() {
      const bytes = Buffer.from(text, "utf8");
      for (let i = 0; i < bytes.length; i += 17) {
        yield bytes.subarray(i, i + 17);
        await sleep(2);
      }
    }
    return reply.stream(pieces(), "application/x-ndjson");
  });

  world.gateway.add("POST", "/api/tools/fetch-url", (req) => {
    if (!/^Bearer .+/.test(req.headers.authorization ?? "")) return reply.json({ ok: false, error: "unauthorized" }, 401);
    const url = req.json()?.url ?? "";
    if (!/^https?:\/\//.test(url)) return reply.json({ ok: false, error: "url_not_allowed" }, 400);
    return reply.json({ ok: true, contentType: "text/plain", text: `Gateway copy of ${url}`, fileName: "page" });
  });

  world.defineCommand("search.page", ({ name, body, contentType, status }) => {
    state.pages[name] = { body, contentType, status };
  });
  world.defineCommand("search.admit", (a) => {
    state.admit = a && a.status ? a : null;
  });
  world.defineCommand("search.orchestrate", (a) => {
    state.orchestrate = a && Array.isArray(a.lines) ? a.lines : null;
  });
  world.facts.search = { pageBase };
}
