// The theme colours meet WCAG AA: body and muted text at least 4.5:1 on every surface they are
// used on, control borders and the focus ring at least 3:1 against the page.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, test } from "vitest";

const css = readFileSync(resolve(__dirname, "tokens.css"), "utf8");

/** The custom properties of the first rule whose selector is exactly `selector`. */
function block(selector: string): Record<string, string> {
  const at = css.indexOf(`\n${selector} {`);
  if (at < 0) throw new Error(`no rule for ${selector}`);
  const body = css.slice(css.indexOf("{", at) + 1, css.indexOf("\n}", at));
  return Object.fromEntries([...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1]!, m[2]!.trim()]));
}

const light = block(":root");
const dark = { ...light, ...block(":root.dark") };

function luminance(hex: string): number {
  const m = /^#([0-9a-f]{6})$/i.exec(hex);
  if (!m) throw new Error(`not a plain colour: ${hex}`);
  const n = parseInt(m[1]!, 16);
  const [r, g, b] = [n >> 16, (n >> 8) & 255, n & 255].map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}

export function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

const surfaces = ["--color-bg", "--color-surface", "--color-surface-raised", "--color-surface-sunken"];
const text: [string, string[], number][] = [
  ["--color-text", surfaces, 4.5],
  ["--color-text-muted", surfaces, 4.5],
  ["--color-danger-text", ["--color-bg", "--color-surface", "--color-surface-raised"], 4.5],
  ["--color-success-text", ["--color-bg", "--color-surface"], 4.5],
  ["--color-warning-text", ["--color-bg", "--color-surface"], 4.5],
  ["--color-on-primary", ["--color-primary", "--color-primary-hover"], 4.5],
  ["--color-on-danger", ["--color-danger", "--color-danger-hover"], 4.5],
  ["--color-on-bubble-user", ["--color-bubble-user"], 4.5],
  ["--color-bg", ["--color-text"], 4.5], // toasts
  ["--notice-info-fg", ["--notice-info-bg"], 4.5],
  ["--notice-warning-fg", ["--notice-warning-bg"], 4.5],
  ["--notice-error-fg", ["--notice-error-bg"], 4.5],
  ["--notice-success-fg", ["--notice-success-bg"], 4.5],
  ["--color-border-strong", ["--color-bg", "--color-surface", "--color-surface-raised"], 3],
  ["--color-focus", ["--color-bg", "--color-surface", "--color-surface-raised"], 3],
];

describe.each([
  ["light", light],
  ["dark", dark],
])("%s theme", (_name, theme) => {
  const pairs = text.flatMap(([fg, bgs, min]) => bgs.map((bg) => [fg, bg, min] as const));
  test.each(pairs)("%s on %s reaches %s:1", (fg, bg, min) => {
    expect(contrast(theme[fg]!, theme[bg]!)).toBeGreaterThanOrEqual(min);
  });
});

test("the themes start from the product's colours and set the native controls' scheme", () => {
  expect(light["--color-bg"]).toBe("#ebe6de");
  expect(dark["--color-bg"]).toBe("#111827");
  expect(css).toMatch(/:root \{[^}]*color-scheme: light;/);
  expect(css).toMatch(/:root\.dark \{[^}]*color-scheme: dark;/);
  expect(css).toMatch(/@media \(prefers-reduced-motion: reduce\)[\s\S]*--duration-base: 0ms/);
});
