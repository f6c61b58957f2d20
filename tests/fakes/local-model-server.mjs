// Fake local model servers on 127.0.0.1 speaking the wire formats of Ollama
// (/api/tags, /api/show, /api/chat as newline-delimited JSON, plus its
// OpenAI-compatible routes) and of OpenAI-compatible servers (/v1/models,
// /v1/chat/completions as server-sent events) in the flavours of vLLM,
// LM Studio and the llama.cpp server. Replies follow scripts of steps
// (thinking, content, tool-call pieces, pauses, repeats, errors); `queueScripts` gives the
// next requests of a model their own scripts (the rounds of a tool loop).
//
// Library use:   const srv = await startFakeModelServer({ flavor: "ollama" });
// Command line:  node tests/fakes/local-model-server.mjs ollama:11434 vllm:8000
//                prints "ready <flavor> <url>" per server, runs until killed.

import http from "node:http";

const FLAVORS = ["ollama", "vllm", "lmstudio", "llamacpp"];

/** Ollama's default cross-origin allow-list (without OLLAMA_ORIGINS). */
export function ollamaDefaultOrigins() {
  const out = [];
  for (const host of ["localhost", "127.0.0.1", "0.0.0.0"]) {
    out.push(`http://${host}`, `https://${host}`, `http://${host}:*`, `https://${host}:*`);
  }
  out.push("app://*", "file://*", "tauri://*", "vscode-webview://*", "vscode-file://*");
  return out;
}

function originAllowed(origin, patterns) {
  return patterns.some((p) => {
    if (p === "*") return true;
    const star = p.indexOf("*");
    if (star < 0) return origin === p;
    return origin.startsWith(p.slice(0, star)) && origin.endsWith(p.slice(star + 1)) && origin.length >= p.length - 1;
  });
}

const DEFAULT_MODELS = {
  ollama: [
    { name: "llama3.2:3b", families: ["llama"], capabilities: ["completion", "tools"] },
    { name: "llava:13b", families: ["llama", "clip"], capabilities: ["completion"] },
    { name: "qwen3:8b", families: ["qwen3"], capabilities: ["completion", "tools", "thinking"] },
  ],
  vllm: [{ name: "Qwen/Qwen3-8B" }],
  lmstudio: [{ name: "qwen2.5-7b-instruct" }, { name: "text-embedding-nomic-embed-text-v1.5" }],
  llamacpp: [{ name: "gemma-3-4b-it-Q4_K_M.gguf" }],
};

/** The reply every model gives unless a script says otherwise. */
export function defaultScript(flavor) {
  return [
    { thinking: "The user greets me. " },
    { thinking: "I should answer briefly." },
    { content: "Hello" },
    { content: " from the fake " + flavor + " server." },
    { finish: "stop" },
  ];
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
    req.on("error", reject);
  });
}

/** Writes text in pieces of `chunkSize` bytes (which may cut a character in two, as a network can). */
async function writeChunked(res, text, chunkSize) {
  const bytes = Buffer.from(text, "utf8");
  if (!chunkSize || chunkSize <= 0) {
    res.write(bytes);
    return;
  }
  for (let i = 0; i < bytes.length; i += chunkSize) {
    res.write(bytes.subarray(i, i + chunkSize));
    await new Promise((r) => setImmediate(r));
  }
}

export async function startFakeModelServer(options = {}) {
  const flavor = options.flavor ?? "ollama";
  if (!FLAVORS.includes(flavor)) throw new Error(`unknown flavor ${flavor}`);
  const host = "127.0.0.1";
  const models = options.models ?? DEFAULT_MODELS[flavor];
  const scripts = new Map(Object.entries(options.scripts ?? {}));
  // Scripts for the next requests of a model, one per request (a tool loop's rounds), before its
  // standing script.
  const queued = new Map();
  const takeScript = (model) => {
    const q = queued.get(model);
    if (q && q.length > 0) return q.shift();
    return scripts.get(model) ?? defaultScript(flavor);
  };
  const responses = new Map(Object.entries(options.responses ?? {}));
  const origins = [...(options.extraOrigins ?? []), ...ollamaDefaultOrigins()];
  const requests = [];
  // The stream times (epoch ms) of the last streamed chat reply: first byte of the body, its first
  // content piece written, and end. Each request keeps its arrival time (`at`, epoch ms).
  const state = { chunkSize: options.chunkSize ?? 0, lastStreamClosedEarly: false, lastStreamStartedAt: 0, firstContentAt: 0, lastStreamEndedAt: 0 };
  const created = 1_760_000_000;
  const stamp = "2025-10-09T08:52:19.385406455Z";

  const send = (res, status, body, headers = {}) => {
    const text = typeof body === "string" ? body : JSON.stringify(body);
    res.writeHead(status, { "Content-Type": typeof body === "string" ? "text/plain; charset=utf-8" : "application/json; charset=utf-8", ...headers });
    res.end(text);
  };

  const serverHeaders = flavor === "vllm" ? { server: "uvicorn" } : {};

  // Plays a reply script on a streaming response. Pauses, the finish reason, raw bytes and error
  // lines work alike for both chat APIs; `stepText(step)` gives one content piece in the API's
  // form (written `repeat` times). Answers the finish reason, or null once the client has gone.
  async function playScript(res, steps, { before, errorText, stepText }) {
    let closed = false;
    state.lastStreamClosedEarly = false;
    state.firstContentAt = 0;
    res.on("close", () => {
      closed = !res.writableEnded;
      if (closed) state.lastStreamClosedEarly = true;
    });
    if (before) await before();
    let finish = "stop";
    for (const s of steps) {
      if (closed) break;
      if (s.pauseMs) {
        await sleep(s.pauseMs);
        continue;
      }
      if (s.finish) {
        finish = s.finish;
        continue;
      }
      if (s.raw !== undefined) {
        await writeChunked(res, s.raw, state.chunkSize);
        continue;
      }
      if (s.error) {
        await writeChunked(res, errorText(s.error), state.chunkSize);
        continue;
      }
      const times = s.repeat ?? 1;
      for (let i = 0; i < times && !closed; i++) {
        if (s.content && !state.firstContentAt) state.firstContentAt = Date.now();
        await writeChunked(res, stepText(s), state.chunkSize);
        if (s.repeat) await new Promise((r) => setImmediate(r));
      }
    }
    state.lastStreamClosedEarly = closed;
    return closed ? null : finish;
  }

  async function replyOllamaChat(req, res, body, corsHeaders) {
    const steps = takeScript(body.model);
    if (body.stream === false) {
      let content = "";
      let thinking = "";
      for (const s of steps) {
        if (s.content) content += s.content;
        if (s.thinking) thinking += s.thinking;
      }
      const message = { role: "assistant", content };
      if (thinking) message.thinking = thinking;
      send(res, 200, { model: body.model, created_at: stamp, message, done: true, done_reason: "stop" }, corsHeaders);
      return;
    }
    res.writeHead(200, { "Content-Type": "application/x-ndjson", ...corsHeaders });
    state.lastStreamStartedAt = Date.now();
    const finish = await playScript(res, steps, {
      errorText: (error) => JSON.stringify({ error }) + "\n",
      stepText: (s) => {
        const message = { role: "assistant", content: s.content ?? "" };
        if (s.thinking !== undefined) message.thinking = s.thinking;
        return JSON.stringify({ model: body.model, created_at: stamp, message, done: false }) + "\n";
      },
    });
    if (finish === null) return;
    const last = { model: body.model, created_at: stamp, message: { role: "assistant", content: "" }, done: true, done_reason: finish, total_duration: 1234567, eval_count: steps.length };
    await writeChunked(res, JSON.stringify(last) + (options.noFinalNewline ? "" : "\n"), state.chunkSize);
    res.end();
    state.lastStreamEndedAt = Date.now();
  }

  const reasoningKey = flavor === "ollama" || flavor === "lmstudio" ? "reasoning" : "reasoning_content";

  async function replyOpenAiChat(req, res, body, corsHeaders) {
    const steps = takeScript(body.model);
    const id = "chatcmpl-fake0001";
    if (body.stream !== true) {
      let content = "";
      for (const s of steps) if (s.content) content += s.content;
      send(res, 200, { id, object: "chat.completion", created, model: body.model, choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }], usage: { prompt_tokens: 5, completion_tokens: 7, total_tokens: 12 } }, { ...serverHeaders, ...corsHeaders });
      return;
    }
    res.writeHead(200, { "Content-Type": "text/event-stream; charset=utf-8", "Cache-Control": "no-cache", ...serverHeaders, ...corsHeaders });
    const event = (delta, finish = null) =>
      `data: ${JSON.stringify({ id, object: "chat.completion.chunk", created, model: body.model, choices: [{ index: 0, delta, logprobs: null, finish_reason: finish }] })}\n\n`;
    const finish = await playScript(res, steps, {
      before: () => writeChunked(res, event({ role: "assistant", content: "" }), state.chunkSize),
      errorText: (message) => `data: ${JSON.stringify({ error: { message, type: "server_error", code: 500 } })}\n\n`,
      stepText: (s) => {
        const delta = {};
        if (s.thinking !== undefined) delta[reasoningKey] = s.thinking;
        if (s.content !== undefined) delta.content = s.content;
        if (s.toolCall) delta.tool_calls = [s.toolCall];
        return event(delta);
      },
    });
    if (finish === null) return;
    await writeChunked(res, event({}, finish), state.chunkSize);
    await writeChunked(res, "data: [DONE]\n\n", state.chunkSize);
    res.end();
  }

  function modelList() {
    if (flavor === "ollama") {
      return {
        models: models.map((m, i) => ({
          name: m.name,
          model: m.name,
          modified_at: "2025-10-01T10:00:00.000000000Z",
          size: 2019393189 + i,
          digest: `a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b7${i}`,
          details: { parent_model: "", format: "gguf", family: m.families?.[0] ?? "llama", families: m.families ?? ["llama"], parameter_size: "3.2B", quantization_level: "Q4_K_M" },
        })),
      };
    }
    return null;
  }

  function openAiModelList() {
    const owned = { ollama: "library", vllm: "vllm", lmstudio: "organization_owner", llamacpp: "llamacpp" }[flavor];
    const data = models.map((m) => ({ id: m.name, object: "model", created, owned_by: owned }));
    if (flavor === "llamacpp") {
      return { models: models.map((m) => ({ name: m.name, model: m.name, modified_at: "", size: "", digest: "", type: "model", capabilities: ["completion"] })), object: "list", data };
    }
    return { object: "list", data };
  }

  const server = http.createServer(async (req, res) => {
    const at = Date.now();
    const url = new URL(req.url ?? "/", `http://${host}`);
    const path = url.pathname;
    const raw = req.method === "POST" ? await readBody(req) : "";
    let body = {};
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch {
      body = {};
    }
    requests.push({ method: req.method, path, headers: req.headers, body: raw ? body : undefined, raw, at });

    // Ollama refuses requests from origins outside its allow-list.
    let corsHeaders = {};
    const origin = req.headers.origin;
    if (flavor === "ollama" && origin !== undefined) {
      if (!originAllowed(origin, origins)) {
        res.writeHead(403);
        res.end();
        return;
      }
      corsHeaders = { "Access-Control-Allow-Origin": origin, Vary: "Origin" };
      if (req.method === "OPTIONS") {
        res.writeHead(204, { ...corsHeaders, "Access-Control-Allow-Methods": "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS", "Access-Control-Allow-Headers": "Authorization,Content-Type,User-Agent,Accept,X-Requested-With" });
        res.end();
        return;
      }
    }

    const canned = responses.get(`${req.method} ${path}`) ?? (body.model ? responses.get(`${req.method} ${path} ${body.model}`) : undefined);
    if (canned) {
      // A canned answer may take its time (a slow model, long enough to stop a run of requests).
      if (canned.delayMs) await sleep(canned.delayMs);
      send(res, canned.status, canned.body, { ...serverHeaders, ...corsHeaders, ...(canned.headers ?? {}) });
      return;
    }

    const isOllama = flavor === "ollama";
    if (req.method === "GET" && path === "/api/tags" && (isOllama || flavor === "llamacpp")) {
      send(res, 200, isOllama ? modelList() : { models: openAiModelList().models }, corsHeaders);
      return;
    }
    if (req.method === "POST" && path === "/api/show" && isOllama) {
      const m = models.find((x) => x.name === body.model || x.name === body.name);
      if (!m) {
        send(res, 404, { error: `model '${body.model}' not found` }, corsHeaders);
        return;
      }
      send(res, 200, { modelfile: "# fake", parameters: "", template: "{{ .Prompt }}", details: { parent_model: "", format: "gguf", family: m.families?.[0] ?? "llama", families: m.families ?? ["llama"], parameter_size: "3.2B", quantization_level: "Q4_K_M" }, model_info: {}, capabilities: m.capabilities ?? ["completion"], modified_at: stamp }, corsHeaders);
      return;
    }
    if (req.method === "POST" && path === "/api/chat" && isOllama) {
      if (!models.some((m) => m.name === body.model)) {
        send(res, 404, { error: `model "${body.model}" not found, try pulling it first` }, corsHeaders);
        return;
      }
      await replyOllamaChat(req, res, body, corsHeaders);
      return;
    }
    if (req.method === "GET" && path === "/v1/models") {
      send(res, 200, openAiModelList(), { ...serverHeaders, ...corsHeaders });
      return;
    }
    if (req.method === "POST" && path === "/v1/chat/completions") {
      if (!models.some((m) => m.name === body.model)) {
        send(res, 404, { error: { message: `The model \`${body.model}\` does not exist.`, type: "NotFoundError", code: 404 } }, { ...serverHeaders, ...corsHeaders });
        return;
      }
      await replyOpenAiChat(req, res, body, corsHeaders);
      return;
    }
    // How each server answers a path it does not serve.
    if (flavor === "lmstudio") {
      send(res, 200, { error: `Unexpected endpoint or method. (${req.method} ${path}). Returning 200 anyway` });
    } else if (flavor === "vllm") {
      send(res, 404, { detail: "Not Found" }, serverHeaders);
    } else if (flavor === "llamacpp") {
      send(res, 404, { error: { code: 404, message: "File Not Found", type: "not_found_error" } });
    } else {
      send(res, 404, "404 page not found", corsHeaders);
    }
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, host, resolve);
  });
  const port = server.address().port;
  return {
    flavor,
    port,
    url: `http://${host}:${port}`,
    requests,
    state,
    setScript(model, steps) {
      scripts.set(model, steps);
    },
    /** Replies for the next requests of `model`, one script each, in order. */
    queueScripts(model, list) {
      queued.set(model, [...(queued.get(model) ?? []), ...list]);
    },
    setResponse(key, response) {
      responses.set(key, response);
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
  const serverArgs = process.argv.slice(2);
  if (serverArgs.length === 0) {
    console.error("usage: local-model-server.mjs <flavor>:<port> ... (flavors: " + FLAVORS.join(", ") + ")");
    process.exit(2);
  }
  const servers = [];
  for (const arg of serverArgs) {
    const [flavor, port] = arg.split(":");
    const srv = await startFakeModelServer({ flavor, port: Number(port ?? 0) });
    servers.push(srv);
    console.log(`ready ${flavor} ${srv.url}`);
  }
  const stop = async () => {
    await Promise.all(servers.map((s) => s.close()));
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
