import { expect, test } from "vitest";
import { describeSession } from "./describeSession";

const chrome = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
const odd = "x".repeat(120);
test.each([
  [{ id: "s1", current: false, clientLabel: "  Velmora for Linux " }, "Velmora for Linux"],
  [{ id: "s1", current: false, userAgent: chrome }, "Velmora Web · Chrome"],
  [{ id: "s1", current: false, userAgent: "Mozilla/5.0 (Macintosh) AppleWebKit/605 Version/17 Safari/605" }, "Velmora Desktop · macOS"],
  [{ id: "s1", current: false, userAgent: "Mozilla/5.0 (Linux; Android 14) Chrome/120" }, "Velmora Mobile · Android"],
  [{ id: "s1", current: false, userAgent: odd }, `${"x".repeat(93)}…`],
  [{ id: "s1", current: false }, "s1"],
])("%o → %s", (session, want) => {
  expect(describeSession(session)).toBe(want);
});
