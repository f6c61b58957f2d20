import { describe, expect, it } from "vitest";
import { asciiRegExpSource } from "../../asciiScripts";

// The start-up script's regular expressions are rewritten in ASCII at build time; each must match
// exactly what it matched as written.
describe("regular expressions written in ASCII", () => {
  const cases: Array<{ source: string; flags: string; samples: string[] }> = [
    { source: String.raw`[.!?。！？…](?=\s|$)`, flags: "g", samples: ["Done。 Next", "Wait… ", "a.b", "？"] },
    { source: String.raw`\s+[—–-]\s+(http)`, flags: "", samples: ["x — http", "x – http", "x - http", "x ~ http"] },
    { source: String.raw`\—|\\—`, flags: "", samples: ["—", "\\—", "\\", "-"] },
    { source: String.raw`(?:你好|早上好)(?:\s+there)?|👋|[😊🙂]`, flags: "", samples: ["你好 there", "早上好", "hi 👋", "🙂", "\uD83D"] },
    { source: String.raw`^[😊🙂]+$`, flags: "u", samples: ["😊🙂", "😊x", "\uD83D\uDE0A"] },
    { source: String.raw`[!?？！。．.…]+$`, flags: "u", samples: ["ok?？", "done…", "no"] },
  ];
  it.each(cases)("$source /$flags", ({ source, flags, samples }) => {
    const ascii = asciiRegExpSource(source);
    expect(ascii).toMatch(/^[\x00-\x7f]*$/);
    const before = new RegExp(source, flags);
    const after = new RegExp(ascii, flags);
    for (const s of samples) expect([s, s.match(after)?.[0] ?? null]).toEqual([s, s.match(before)?.[0] ?? null]);
  });

  it("leaves an escaped backslash before a character alone and drops an identity escape", () => {
    expect(asciiRegExpSource(String.raw`\\—`)).toBe(String.raw`\\\u2014`);
    expect(asciiRegExpSource(String.raw`\—`)).toBe(String.raw`\u2014`);
    expect(asciiRegExpSource("👋")).toBe(String.raw`\ud83d\udc4b`);
  });
});
