import { describe, expect, it } from "vitest";
import { cleanCitations, cleanCitationsInSlices, type CatalogEntry } from "./citations";

const CAT: CatalogEntry[] = [
  { title: "One", url: "https://1.test", index: 1 },
  { title: "Two", url: "https://2.test", index: 2 },
];

/**
 * The cleaning read character by character: fenced code toggled by every three backticks, inline
 * code spans matched by their run of backticks, each piece of prose cleaned on its own.
 */
function referenceClean(text: string, catalog: readonly CatalogEntry[] | null): string {
  const known = catalog ? new Set(catalog.map((e, i) => e.index ?? i + 1)) : null;
  const tidy = (t: string) =>
    t
      .replace(/[ \t]+\n/g, "\n")
      .replace(/(\S)[ \t]{2,}/g, "$1 ")
      .replace(/[ \t]+([.,;:!?。，；：！？])/g, "$1")
      .replace(/\n{3,}/g, "\n\n");
  const prose = (t: string) =>
    tidy(
      t
        .replace(/\[[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\](?!\()/gi, "")
        .replace(/\[(\d{1,3}(?:\s*[,;&]\s*\d{1,3})*)\](?!\()/g, (whole, inner: string) => {
          if (!known) return "";
          const nums = inner.split(/[,;&]/).map((p) => Number.parseInt(p.trim(), 10)).filter((n) => n >= 1);
          const kept = nums.filter((n) => known.has(n));
          if (kept.length === 0) return "";
          return kept.length === nums.length ? whole : `[${kept.join(", ")}]`;
        }),
    );
  const inline = (t: string) => {
    let out = "";
    let plain = "";
    let i = 0;
    while (i < t.length) {
      if (t[i] === "`") {
        let n = 1;
        while (t[i + n] === "`") n++;
        const fence = "`".repeat(n);
        let j = t.indexOf(fence, i + n);
        while (j >= 0 && t[j + n] === "`") j = t.indexOf(fence, j + n + 1);
        if (j >= 0) {
          out += prose(plain) + t.slice(i, j + n);
          plain = "";
          i = j + n;
        } else {
          plain += fence;
          i += n;
        }
        continue;
      }
      plain += t[i++];
    }
    return out + prose(plain);
  };
  const parts = text.split("```");
  return parts
    .map((p, k) => (k % 2 === 0 ? inline(p) : "```" + p + (k + 1 < parts.length ? "```" : "")))
    .join("")
    .trimEnd();
}

/** A text of the pieces that cleaning cares about, in random order (seeded, so a failure repeats). */
function randomText(seed: number, pieces: number): string {
  let s = seed;
  const rnd = () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 2 ** 32);
  const bits = ["word", " ", "  ", "\t", "\n", "\n\n\n", " .", " ,", "。", "[1]", "[2, 3]", "[4]", "[1;2]", "[1](x)", "`", "``", "```", "`a [1]  b`", "$x$", "[12345678-1234-1234-1234-123456789abc]", "\\", "é"];
  let out = "";
  for (let i = 0; i < pieces; i++) out += bits[Math.floor(rnd() * bits.length)];
  return out;
}

describe("cleaning a reply's citations", () => {
  it("cleans as the character-by-character reading does, with and without a catalog", () => {
    for (let seed = 1; seed <= 400; seed++) {
      const text = randomText(seed, 40);
      for (const catalog of [null, CAT]) expect(cleanCitations(text, catalog), `seed ${seed}`).toBe(referenceClean(text, catalog));
    }
  });

  it("in slices gives the text cleaned whole, pausing between slices", async () => {
    for (let seed = 1; seed <= 60; seed++) {
      const text = randomText(seed, 300);
      let pauses = 0;
      const sliced = await cleanCitationsInSlices(text, CAT, 64, async () => void pauses++);
      expect(sliced, `seed ${seed}`).toBe(cleanCitations(text, CAT));
      expect(pauses).toBeGreaterThan(0);
    }
  });

  it("hands back a text that needs no cleaning unchanged", async () => {
    const text = "Plain prose.\n\n```\nx  =  a[1]   \n```\n\nMore `y  [2]` prose.";
    expect(cleanCitations(text, null)).toBe(text);
    expect(await cleanCitationsInSlices(text + "\n\n", null, 8, async () => {})).toBe(text);
  });
});
