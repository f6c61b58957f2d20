// The shell's document-start bridge script (src/shell/bridge.js) against a fake message handler
// and a fake scheme: channel messages read from a body, large replies fetched by token.
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, test, vi } from "vitest";

const SOURCE = readFileSync(path.resolve(__dirname, "../../../src/shell/bridge.js"), "utf8");

interface Internals {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  transformCallback(cb: (payload: unknown) => void, once?: boolean): number;
}

type Posted = { cmd: string; args?: string; secret: string; streams?: string; bodies?: boolean };

// One body record as the shell writes it: kind, 4-byte little-endian length, bytes.
function record(kind: "C" | "J", text: string): Uint8Array {
  const bytes = new TextEncoder().encode(text);
  const out = new Uint8Array(5 + bytes.length);
  out[0] = kind.charCodeAt(0);
  new DataView(out.buffer).setUint32(1, bytes.length, true);
  out.set(bytes, 5);
  return out;
}

function concat(parts: Uint8Array[]): Uint8Array {
  const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.length;
  }
  return all;
}

let frames: Array<() => void> = [];
let bodies: Map<string, { pieces: Uint8Array[]; status?: number }>;
let requests: Array<{ url: string; secret: string | null }>;
let reply: (message: Posted) => string;

let page: Record<string, unknown>;
// A test's own scheme in place of the bodies table.
let scheme: ((url: string) => Promise<Response>) | null = null;

// Runs the script in a page of its own (its globals are fixed once defined).
function install(ownScheme: typeof scheme = null): Internals {
  scheme = ownScheme;
  frames = [];
  bodies = new Map();
  requests = [];
  page = {
    webkit: { messageHandlers: { velmora: { postMessage: (m: Posted) => Promise.resolve(reply(m)) } } },
    requestAnimationFrame: (f: () => void) => frames.push(f),
    setTimeout: (f: () => void, ms: number) => setTimeout(f, ms),
    TextDecoder,
    crypto: globalThis.crypto,
    addEventListener: () => {},
    fetch: (url: string, init: { headers: Record<string, string> }) => {
      requests.push({ url, secret: init.headers["X-Velmora-Bridge"] ?? null });
      if (scheme) return scheme(url);
      const token = url.split("/__velmora/body/")[1] ?? "";
      return new Promise((resolve) => {
        // The body is looked up once the call's message has been answered (the shell's order).
        setTimeout(() => {
          const body = bodies.get(token);
          if (!body) return resolve(new Response(null, { status: 403 }));
          const stream = new ReadableStream<Uint8Array>({
            start(c) {
              for (const p of body.pieces) c.enqueue(p);
              c.close();
            },
          });
          resolve(new Response(stream, { status: body.status ?? 200 }));
        }, 0);
      });
    },
  };
  page.top = page;
  new Function("window", "location", SOURCE.replace("__VELMORA_BRIDGE_SECRET__", "the-secret"))(page, {
    protocol: "velmora:",
    host: "localhost",
  });
  return page.__VELMORA_INTERNALS__ as Internals;
}

// The tokens the page named for its channels, from the message it posted.
function streamTokens(m: Posted): Map<number, string> {
  const tokens = new Map<number, string>();
  for (const item of (m.streams ?? "").split(",").filter(Boolean)) {
    const [id, token] = item.split(":");
    tokens.set(Number(id), token ?? "");
  }
  return tokens;
}

describe("channel bodies", () => {
  const started = { type: "started", data: { status: 200, contentType: "text/plain" } };
  const text = "aé€字!";
  const body = concat([record("J", JSON.stringify(started)), record("C", text), record("C", "—z"), record("J", '{"type":"done"}')]);

  // Every cut of the body into two reads, inside heads and inside characters alike.
  test.each(Array.from({ length: body.length - 1 }, (_, i) => i + 1))("cut after byte %i: same messages, then the end mark and the reply", async (cut) => {
    const internals = install();
    const seen: unknown[] = [];
    const id = internals.transformCallback((p) => seen.push(p));
    reply = (m) => {
      bodies.set(streamTokens(m).get(id)!, { pieces: [body.slice(0, cut), body.slice(cut)] });
      return JSON.stringify({ ok: true, value: 7 });
    };
    const value = await internals.invoke("stream", { onEvent: `__CHANNEL__:${id}` }).then((v) => {
      seen.push("reply");
      return v;
    });
    expect(value).toBe(7);
    while (frames.length) frames.shift()!();
    const messages = seen.filter((p) => typeof p === "object" && p !== null && "message" in p) as Array<{
      index: number;
      message: { type: string; data?: string };
    }>;
    expect(messages.map((m) => m.index)).toEqual(messages.map((_, i) => i));
    expect(messages[0]?.message).toEqual(started);
    expect(messages.at(-1)!.message).toEqual({ type: "done" });
    expect(
      messages
        .filter((m) => m.message.type === "chunk")
        .map((m) => m.message.data)
        .join(""),
    ).toBe(text + "—z");
    expect(seen.at(-2)).toEqual({ index: messages.length, end: true });
    expect(seen.at(-1)).toBe("reply");
    expect(requests).toEqual([{ url: expect.stringContaining("/__velmora/body/"), secret: "the-secret" }]);
  });

  test("pieces that follow a delivery wait for the next frame and are joined; the head, the first text and the end do not wait", async () => {
    // A body whose reads come one by one, as the test releases them.
    const reads: Array<(v: Uint8Array | null) => void> = [];
    const internals = install(() =>
      Promise.resolve(
        new Response(
          new ReadableStream<Uint8Array>({
            pull(c) {
              return new Promise<void>((r) =>
                reads.push((v) => {
                  if (v) c.enqueue(v);
                  else c.close();
                  r();
                }),
              );
            },
          }),
        ),
      ),
    );
    const seen: Array<{ index: number; message?: { type: string; data?: string }; end?: boolean }> = [];
    const id = internals.transformCallback((p) => seen.push(p as (typeof seen)[number]));
    let token = "";
    reply = (m) => {
      token = streamTokens(m).get(id)!;
      return JSON.stringify({ ok: true, value: null });
    };
    const call = internals.invoke("stream", { onEvent: `__CHANNEL__:${id}` });
    const shown = () => seen.map((p) => (p.end ? "end" : p.message?.type === "chunk" ? p.message.data : p.message?.type));
    const next = async (v: Uint8Array | null) => {
      await vi.waitFor(() => expect(reads.length).toBeGreaterThan(0));
      reads.shift()!(v);
      await new Promise((r) => setTimeout(r, 0));
    };
    // The response's head in a read of its own does not make the first text wait for a frame.
    await next(record("J", '{"type":"started","data":{"status":200,"contentType":null}}'));
    expect(shown()).toEqual(["started"]);
    await next(record("C", "first"));
    expect(shown()).toEqual(["started", "first"]);
    await next(record("C", " second"));
    await next(record("C", " third"));
    expect(seen.length).toBe(2);
    frames.shift()!();
    expect(shown()).toEqual(["started", "first", " second third"]);
    await next(record("C", " last"));
    await next(null);
    await call;
    expect(token).toMatch(/^[0-9a-f]{32}$/);
    expect(shown()).toEqual(["started", "first", " second third", " last", "end"]);
  });

  test("a body that cannot be read fails the call after what arrived, with its end mark", async () => {
    const internals = install();
    const seen: unknown[] = [];
    const id = internals.transformCallback((p) => seen.push(p));
    reply = () => JSON.stringify({ ok: true, value: null });
    await expect(internals.invoke("stream", { onEvent: `__CHANNEL__:${id}` })).rejects.toMatch(/could not be read/);
    expect(seen).toEqual([{ index: 0, end: true }]);
  });
});

describe("large replies", () => {
  test("a reply named by token is fetched once with the secret and parsed; a failed read is a text", async () => {
    const internals = install();
    const value = { messages: ["é".repeat(10)] };
    reply = (m) => {
      expect(m.bodies).toBe(true);
      expect(m.streams).toBeUndefined();
      bodies.set("ab".repeat(16), { pieces: [new TextEncoder().encode(JSON.stringify({ ok: true, value }))] });
      return JSON.stringify({ body: "ab".repeat(16) });
    };
    await expect(internals.invoke("list", {})).resolves.toEqual(value);
    expect(requests).toEqual([{ url: expect.stringMatching(/\/__velmora\/body\/(ab){16}$/), secret: "the-secret" }]);
    reply = () => JSON.stringify({ body: "cd".repeat(16) });
    await expect(internals.invoke("list", {})).rejects.toMatch(/^the reply could not be read/);
  });
});
