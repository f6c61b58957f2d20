// The shell's document-start bridge script (src/shell/bridge.js) against a fake message handler
// and a fake page channel: channel messages and large replies read from its records.
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, test, vi } from "vitest";

const SOURCE = readFileSync(path.resolve(__dirname, "../../../src/shell/bridge.js"), "utf8");

interface Internals {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  transformCallback(cb: (payload: unknown) => void, once?: boolean): number;
}

type Posted = { cmd: string; args?: string; bytes?: number[]; secret: string; streams?: string; reply?: string };

// What the extension hands the page: bytes, and the chunk texts it decoded from them.
type Piece = { bytes: Uint8Array; texts: string[] };

// One record as the extension hands it over: kind, 4-byte little-endian length, the body's token,
// bytes; a chunk's text ("T") has no payload, its text goes with the texts.
function record(kind: "T" | "J" | "E" | "A", token: string, text = ""): Piece {
  const bytes = kind === "T" ? new Uint8Array(0) : new TextEncoder().encode(text);
  const out = new Uint8Array(37 + bytes.length);
  out[0] = kind.charCodeAt(0);
  new DataView(out.buffer).setUint32(1, bytes.length, true);
  out.set(new TextEncoder().encode(token), 5);
  out.set(bytes, 37);
  return { bytes: out, texts: kind === "T" ? [text] : [] };
}

function concat(parts: Piece[]): Piece {
  const all = new Uint8Array(parts.reduce((n, p) => n + p.bytes.length, 0));
  let at = 0;
  for (const p of parts) {
    all.set(p.bytes, at);
    at += p.bytes.length;
  }
  return { bytes: all, texts: parts.flatMap((p) => p.texts) };
}

let frames: Array<() => void> = [];
// The program's answer to a call: its reply text (sent back as script, or on the channel as an
// "A" record), or null when the test writes the answer on the channel itself.
let reply: (message: Posted) => string | null;
// How each call reached the program.
let calls: Array<"script" | "channel">;
let page: Record<string, unknown>;
// The page's reader of its channel, as the extension received it (null: no extension).
let channel: ((bytes: Uint8Array | null, length?: number, texts?: string[]) => void) | null;
// The page's reader of large replies (the extension parses them, or hands over a tape's steps).
type TapeArgs = [steps: Uint32Array, numbers: Float64Array, strings: string[][], keys: string, keyEnds: Uint32Array];
let replyReader: ((token: string, value: unknown, ...tape: TapeArgs | []) => void) | null;

// Hands bytes to the page as the extension does: each piece in an array of its own, which may be
// longer than what was read into it, with its texts.
function send(...pieces: Piece[]) {
  for (const p of pieces) {
    const array = new Uint8Array(p.bytes.length + 3);
    array.set(p.bytes);
    channel!(array, p.bytes.length, p.texts);
  }
}

// Runs the script in a page of its own (its globals are fixed once defined); `extension` says
// whether the program's extension offered the page channel.
function install(extension = true): Internals {
  frames = [];
  channel = null;
  replyReader = null;
  calls = [];
  page = {
    webkit: {
      messageHandlers: {
        velmora: {
          postMessage: (m: Posted) => {
            calls.push("script");
            return Promise.resolve(reply(m));
          },
        },
      },
    },
    requestAnimationFrame: (f: () => void) => frames.push(f),
    setTimeout: (f: () => void, ms: number) => setTimeout(f, ms),
    TextDecoder,
    crypto: globalThis.crypto,
    addEventListener: () => {},
  };
  if (extension)
    page.__velmoraPageChannel = (reader: typeof channel, replies: typeof replyReader) => {
      if (channel) return null;
      channel = reader;
      replyReader = replies;
      // The bridge's calls: the program answers a small reply with an "A" record under the call's
      // token, after what its handler wrote; a large one went to the replies' reader.
      return (text: string) => {
        calls.push("channel");
        const m = JSON.parse(text) as Posted;
        const answer = reply(m);
        if (answer !== null && !("body" in JSON.parse(answer)))
          setTimeout(() => send(record("A", m.reply!, answer)), 0);
        return true;
      };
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
  const other = "f".repeat(32);
  const bodyOf = (token: string) =>
    concat([
      record("J", token, JSON.stringify(started)),
      // A record of a body nobody reads (another document's) is passed over.
      record("T", other, "not mine"),
      record("T", token, text),
      record("T", token, "—z"),
      record("J", token, '{"type":"done"}'),
      record("E", token),
    ]);
  const length = bodyOf(other).bytes.length + record("A", other, JSON.stringify({ ok: true, value: 7 })).bytes.length;

  // Every cut of the channel's bytes into two pieces, inside heads, tokens and characters alike
  // (the texts come with the first piece).
  test.each(Array.from({ length: length - 1 }, (_, i) => i + 1))("cut after byte %i: same messages, then the end mark and the reply", async (cut) => {
    const internals = install();
    expect(page.__velmoraPageChannel).toBeUndefined();
    const seen: unknown[] = [];
    const id = internals.transformCallback((p) => seen.push(p));
    reply = (m) => {
      // The answer comes in the same bytes, before the body's end as the program writes it.
      const body = concat([bodyOf(streamTokens(m).get(id)!), record("A", m.reply!, JSON.stringify({ ok: true, value: 7 }))]);
      setTimeout(
        () => send({ bytes: body.bytes.slice(0, cut), texts: body.texts }, { bytes: body.bytes.slice(cut), texts: [] }),
        0,
      );
      return null;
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
    expect(calls).toEqual(["channel"]);
  });

  test("pieces that follow a delivery wait for the next frame and are joined; the head, the first text and the end do not wait", async () => {
    const internals = install();
    const seen: Array<{ index: number; message?: { type: string; data?: string }; end?: boolean }> = [];
    const id = internals.transformCallback((p) => seen.push(p as (typeof seen)[number]));
    let token = "";
    reply = (m) => {
      token = streamTokens(m).get(id)!;
      return JSON.stringify({ ok: true, value: null });
    };
    const call = internals.invoke("stream", { onEvent: `__CHANNEL__:${id}` });
    await vi.waitFor(() => expect(token).toMatch(/^[0-9a-f]{32}$/));
    const shown = () => seen.map((p) => (p.end ? "end" : p.message?.type === "chunk" ? p.message.data : p.message?.type));
    // The response's head in a piece of its own does not make the first text wait for a frame.
    send(record("J", token, '{"type":"started","data":{"status":200,"contentType":null}}'));
    expect(shown()).toEqual(["started"]);
    send(record("T", token, "first"));
    expect(shown()).toEqual(["started", "first"]);
    send(record("T", token, " second"));
    send(record("T", token, " third"));
    expect(seen.length).toBe(2);
    frames.shift()!();
    expect(shown()).toEqual(["started", "first", " second third"]);
    send(record("T", token, " last"), record("E", token));
    await call;
    expect(shown()).toEqual(["started", "first", " second third", " last", "end"]);
  });

  test("a channel the program closes fails the call after what arrived, with its end mark", async () => {
    const internals = install();
    const seen: unknown[] = [];
    const id = internals.transformCallback((p) => seen.push(p));
    reply = (m) => {
      const token = streamTokens(m).get(id)!;
      setTimeout(() => {
        send(record("T", token, "part"));
        channel!(null);
      }, 0);
      return JSON.stringify({ ok: true, value: null });
    };
    await expect(internals.invoke("stream", { onEvent: `__CHANNEL__:${id}` })).rejects.toMatch(/could not be read/);
    expect(seen).toEqual([{ index: 0, message: { type: "chunk", data: "part" } }, { index: 1, end: true }]);
  });

  test("a call the program could not take ends its reads with the reply", async () => {
    const internals = install();
    const seen: unknown[] = [];
    const id = internals.transformCallback((p) => seen.push(p));
    reply = () => JSON.stringify({ ok: false, error: "closed", unread: true });
    await expect(internals.invoke("stream", { onEvent: `__CHANNEL__:${id}` })).rejects.toBe("closed");
    expect(seen).toEqual([{ index: 0, end: true }]);
  });

  test("without the program's extension the call names no bodies and its messages come as script", async () => {
    const internals = install(false);
    const id = internals.transformCallback(() => {});
    let posted: Posted | null = null;
    reply = (m) => {
      posted = m;
      return JSON.stringify({ ok: true, value: 1 });
    };
    await expect(internals.invoke("stream", { onEvent: `__CHANNEL__:${id}` })).resolves.toBe(1);
    expect(posted).toMatchObject({ cmd: "stream", secret: "the-secret" });
    expect(posted!.streams).toBeUndefined();
    expect(posted!.reply).toBeUndefined();
    expect(calls).toEqual(["script"]);
  });

  test("answers that come together settle their calls in that task, in their order, each its own; a failure stays its call's", async () => {
    const internals = install();
    const tokens: string[] = [];
    reply = (m) => {
      tokens.push(m.reply!);
      return null;
    };
    const log: string[] = [];
    const calls = ["first", "second", "third", "fourth"].map((name) =>
      internals.invoke(name, {}).then(
        (v) => void log.push(`${name} ${String(v)}`),
        (e: unknown) => void log.push(`${name} failed: ${String(e)}`),
      ),
    );
    const answers = [{ ok: true, value: 1 }, { ok: false, error: "vrim e2e: crypto: aead::Error" }, { ok: true, value: "three" }, { ok: true, value: null }];
    // The first answer's record is cut across two pieces; the rest come whole in the second. The
    // page's next task is asked for before they come.
    const all = concat(answers.map((a, i) => record("A", tokens[i]!, JSON.stringify(a))));
    setTimeout(() => log.push("next task"), 0);
    send({ bytes: all.bytes.slice(0, 50), texts: [] });
    send({ bytes: all.bytes.slice(50), texts: [] });
    await Promise.all(calls);
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(log).toEqual(["first 1", "second failed: vrim e2e: crypto: aead::Error", "third three", "fourth null", "next task"]);
  });

  test("with the channel every call goes on it with the secret, a binary payload too, and is answered there", async () => {
    const internals = install();
    const posted: Posted[] = [];
    reply = (m) => {
      posted.push(m);
      return JSON.stringify(m.cmd === "fail" ? { ok: false, error: "no such thing" } : { ok: true, value: m.cmd });
    };
    await expect(internals.invoke("first", { a: 1 })).resolves.toBe("first");
    await expect(internals.invoke("bytes", new Uint8Array([0, 255]))).resolves.toBe("bytes");
    await expect(internals.invoke("fail", {})).rejects.toBe("no such thing");
    expect(calls).toEqual(["channel", "channel", "channel"]);
    expect(posted[0]).toMatchObject({ cmd: "first", args: '{"a":1}', secret: "the-secret", reply: expect.stringMatching(/^[0-9a-f]{32}$/) });
    expect(posted[1]).toMatchObject({ cmd: "bytes", bytes: [0, 255], secret: "the-secret" });
  });
});

// A value as the extension hands a tape reply to the page: its items walked in order, four steps
// each (tag, string / number index or count, 0, 1-based key number or 0); the strings in lists of
// 256; every distinct key once, numbered as first seen.
function tapeOf(value: unknown): TapeArgs {
  const steps: number[] = [];
  const numbers: number[] = [];
  const strings: string[][] = [];
  const keyNumbers = new Map<string, number>();
  let keys = "";
  const keyEnds: number[] = [];
  let stringCount = 0;
  const walk = (v: unknown, key: number) => {
    const step = (tag: string, a: number) => steps.push(tag.charCodeAt(0), a, 0, key);
    if (v === null) step("z", 0);
    else if (v === true) step("t", 0);
    else if (v === false) step("f", 0);
    else if (typeof v === "number") {
      step("d", numbers.length);
      numbers.push(v);
    } else if (typeof v === "string") {
      if ((stringCount & 255) === 0) strings.push([]);
      strings.at(-1)!.push(v);
      step("s", stringCount++);
    } else if (Array.isArray(v)) {
      step("a", v.length);
      for (const item of v) walk(item, 0);
    } else {
      const members = Object.entries(v as object);
      step("o", members.length);
      for (const [k, item] of members) {
        if (!keyNumbers.has(k)) {
          keys += k;
          keyEnds.push(keys.length);
          keyNumbers.set(k, keyEnds.length);
        }
        walk(item, keyNumbers.get(k)!);
      }
    }
  };
  walk(value, 0);
  return [new Uint32Array(steps), new Float64Array(numbers), strings, keys, new Uint32Array(keyEnds)];
}

// Values a tape reply must bring back as JSON.parse would: every kind of item, containers empty and
// closing several levels at once, number edges, hard strings and keys, the strings' list edges.
const TAPE_VALUES: Array<[string, unknown]> = [
  ["empty object", {}],
  ["empty list", []],
  ["a string", "é"],
  ["null", null],
  [
    "nested, with empty containers inside",
    { a: { b: [1, [], {}, [[]], { c: {} }], d: "x" }, e: [], f: {}, g: [{}, []] },
  ],
  ["an object last in a list last in an object, then more", { a: { b: [1, { c: { d: [2] } }] }, z: true }],
  ["closing every level at the end", [{ a: [{ b: [{ c: "deep" }] }] }]],
  ["numbers", { zero: 0, negZero: -0, big: 1e308, neg: -1.5, odd: 2 ** 53 + 2, list: [0, -0, 1e-300] }],
  ["true, false and null members", { t: true, f: false, n: null, list: [true, false, null] }],
  ["hard strings", ["é—“quoted”", "🧭 𝄞", "\u0000", "\\ \" '", "</script>", "\u2028", ""]],
  ["keys that are names of the engine's own", { "0": "zero", constructor: "c", toString: 1, "é 🧭": [{ "0": 0 }] }],
  ["257 strings", Array.from({ length: 257 }, (_, i) => `s${i}`)],
  ["513 strings, some in objects", Array.from({ length: 513 }, (_, i) => (i % 3 ? `s${i}` : { k: `s${i}` }))],
  [
    "a message list",
    Array.from({ length: 600 }, (_, i) => ({
      id: `m${i}`,
      role: i % 2 ? "assistant" : "user",
      content: `message ${i} é🧭`,
      timestamp: 1_700_000_000_000 + i,
    })),
  ],
];

describe("large replies", () => {
  test.each(TAPE_VALUES)("a tape reply brings back the value: %s", async (_, value) => {
    const internals = install();
    reply = (m) => {
      setTimeout(() => replyReader!(m.reply!, null, ...tapeOf({ ok: true, value })), 0);
      return JSON.stringify({ body: m.reply });
    };
    const got = await internals.invoke("list", {});
    expect(got).toEqual(value);
    expect(JSON.stringify(got)).toBe(JSON.stringify(value));
    // What toEqual and JSON text do not tell apart.
    const negZero = (value as { negZero?: number } | null)?.negZero;
    if (negZero !== undefined) expect(Object.is((got as { negZero: number }).negZero, -0)).toBe(true);
    if (value && typeof value === "object") expect(Object.getPrototypeOf(got)).toBe(Object.getPrototypeOf(value));
  });

  test("a tape reply for another token is not the call's; a tape whose counts claim more or fewer items than it has fails the call", async () => {
    const internals = install();
    reply = (m) => {
      setTimeout(() => {
        replyReader!("e".repeat(32), null, ...tapeOf({ ok: true, value: "other" }));
        replyReader!(m.reply!, null, ...tapeOf({ ok: true, value: "mine" }));
      }, 0);
      return JSON.stringify({ body: m.reply });
    };
    await expect(internals.invoke("list", {})).resolves.toBe("mine");

    const cut = (value: unknown, drop: number): TapeArgs => {
      const [steps, ...rest] = tapeOf({ ok: true, value });
      return [steps.slice(0, steps.length - 4 * drop), ...rest];
    };
    const extra = (value: unknown): TapeArgs => {
      const [steps, ...rest] = tapeOf({ ok: true, value });
      return [new Uint32Array([...steps, 122, 0, 0, 0]), ...rest];
    };
    for (const tape of [
      cut([1, 2, 3], 1),
      cut({ a: [{ b: "x" }, {}] }, 1),
      cut([[], [[]]], 2),
      cut(["x"], 3), // the value's key and all
      extra([1, 2]),
      extra("x"),
      // A whole empty value, then another: the second must not take its place.
      ((): TapeArgs => {
        const [steps, ...rest] = tapeOf({ ok: true, value: "x" });
        return [new Uint32Array([111, 0, 0, 0, ...steps]), ...rest];
      })(),
    ]) {
      reply = (m) => {
        setTimeout(() => replyReader!(m.reply!, null, ...tape), 0);
        return JSON.stringify({ body: m.reply });
      };
      await expect(internals.invoke("list", {})).rejects.toBe("the reply could not be read: the reply was not JSON");
    }
  });

  test("a reply named by the page's token is the value the extension read; a closed channel is a text", async () => {
    const internals = install();
    const value = { messages: ["é".repeat(10)] };
    reply = (m) => {
      expect(m.reply).toMatch(/^[0-9a-f]{32}$/);
      expect(m.streams).toBeUndefined();
      // Another token's reply is not this call's.
      setTimeout(() => {
        replyReader!("e".repeat(32), { ok: true, value: "other" });
        replyReader!(m.reply!, { ok: true, value });
      }, 0);
      return JSON.stringify({ body: m.reply });
    };
    await expect(internals.invoke("list", {})).resolves.toEqual(value);
    // A small reply comes as script.
    reply = () => JSON.stringify({ ok: true, value: 3 });
    await expect(internals.invoke("list", {})).resolves.toBe(3);
    reply = (m) => {
      setTimeout(() => replyReader!(m.reply!, null), 0);
      return JSON.stringify({ body: m.reply });
    };
    await expect(internals.invoke("list", {})).rejects.toMatch(/^the reply could not be read/);
    reply = (m) => {
      setTimeout(() => channel!(null), 0);
      return JSON.stringify({ body: m.reply });
    };
    await expect(internals.invoke("list", {})).rejects.toMatch(/^the reply could not be read/);
  });
});
