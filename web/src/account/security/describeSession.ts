// The display label of a signed-in session.
import type { SessionEntry } from "../client/authClient";

export function describeSession(s: SessionEntry): string {
  const label = (s.clientLabel ?? "").trim();
  if (label) return label;
  const ua = (s.userAgent ?? "").trim();
  if (!ua) return s.id;
  if (/Macintosh/i.test(ua) && /AppleWebKit/i.test(ua) && !/Chrome\//i.test(ua) && !/Firefox\//i.test(ua)) return "Velmora Desktop · macOS";
  if (/iPhone|iPad|iPod/i.test(ua)) return "Velmora Mobile · iOS";
  if (/Android/i.test(ua)) return "Velmora Mobile · Android";
  if (/Chrome\//i.test(ua)) return "Velmora Web · Chrome";
  if (/Safari\//i.test(ua)) return "Velmora Web · Safari";
  if (/Firefox\//i.test(ua)) return "Velmora Web · Firefox";
  return ua.length > 96 ? `${ua.slice(0, 93)}…` : ua;
}
