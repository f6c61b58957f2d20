// A streaming reply taken apart as it grows is taken apart as the whole text at each length,
// also when what makes it more than text (a trailer, sources, a bibliography, thinking, Windows
// line ends) comes in a later piece or across two pieces.
import { describe, expect, it } from "vitest";
import { assistantParts } from "./messageParts";

const fresh = (text: string) => {
  assistantParts("\u0001 unrelated");
  return assistantParts(text);
};

const PLAIN = "Tides follow the moon.\n\nThe sun pulls too, about half as much.\n\n[1] A line like a reference\n";
const REPLIES: Array<[string, string]> = [
  ["plain", PLAIN.repeat(3)],
  ["a trailer at the end", PLAIN + '\n\n<!-- velmora-meta: {"followUpQuestions":["Why?"]} -->\n'],
  ["a sources list", PLAIN + "\n\n### Web sources\n[1] One — https://1.test\n[2] Two — https://2.test\n"],
  ["a bibliography", PLAIN + "\n\n**Sources:**\n[1] One — https://1.test\n"],
  ["thinking in tags", "<think>First the moon.</think>\n\n" + PLAIN],
  ["thinking in capitals", PLAIN + "<THINK>late</THINK> after"],
  ["a thinking marker", "Thinking it over.\n\n<!-- velmora:thinking-end -->\n\n" + PLAIN],
  ["Windows line ends", PLAIN.replaceAll("\n", "\r\n")],
];

describe("a reply taken apart as it grows", () => {
  it.each(REPLIES)("%s: the same as the whole text at every length", (_name, reply) => {
    for (const step of [1, 3, 7]) {
      const seen: Array<ReturnType<typeof assistantParts>> = [];
      assistantParts("\u0001 unrelated");
      for (let end = 1; end <= reply.length; end += step) seen.push(assistantParts(reply.slice(0, end)));
      let k = 0;
      for (let end = 1; end <= reply.length; end += step) expect(seen[k++], `${step}/${end}`).toEqual(fresh(reply.slice(0, end)));
    }
  });
});
