// A 2,000-token reply of the kind a chat model writes: headings, prose with inline math and
// code, a table, a list, a fenced code block and display math. Every token is a distinct word
// ("t0001"...) so that dropped or repeated text is easy to spot.

export const TOKEN_COUNT = 2000;

/**
 * The reply as its tokens (stream pieces); joining them gives the whole text. `words` is how
 * many numbered words it holds.
 */
export function replyTokens(count = TOKEN_COUNT) {
  const tokens = [];
  let n = 0;
  const word = () => `t${String(++n).padStart(4, "0")}`;
  const push = (s) => tokens.push(s);
  let section = 0;
  while (tokens.length < count) {
    section++;
    push(`## Section ${section}\n\n`);
    for (let i = 0; i < 60; i++) push(`${word()}${i % 13 === 12 ? "." : ""} `);
    push(`with $x_{${section}}^2 + y^2$ and \`code_${section}\`.\n\n`);
    push("| Model | Params | Score |\n|---|---:|---|\n");
    for (let r = 0; r < 4 ; r++) push(`| ${word()} | ${r + 7}B | ${word()} |\n`);
    push("\n");
    for (let i = 0; i < 5 ; i++) push(`- ${word()} ${word()} ${word()}\n`);
    push("\n```python\n");
    for (let i = 0; i < 4 ; i++) push(`value_${i} = "${word()}"\n`);
    push("```\n\n$$\n\\int_0^{1} x^{" + section + "} \\, dx = \\frac{1}{" + (section + 1) + "}\n$$\n\n");
  }
  const kept = tokens.slice(0, count);
  const words = [...kept.join("").matchAll(/t\d{4}/g)].length;
  return Object.assign(kept, { words });
}
