// Outgoing search text: the PII redaction of queries, and the shortening used by alert and
// status texts.

/** Replaces e-mail addresses, North-American telephone numbers, card-like digit runs and SSN shapes. */
export function redactPii(text: string): string {
  return text
    .replace(/\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b/gi, "[redacted-email]")
    // With a "+1" or "1" in front the area code follows it directly, with no word boundary.
    .replace(/(?:(?:\+|\b)1[-.\s]?(?:\(\d{3}\)|\d{3})|\(\d{3}\)|\b\d{3})[-.\s]?\d{3}[-.\s]?\d{4}\b/g, "[redacted-phone]")
    .replace(/\b(?:\d[ -]*){13,19}\b/g, (m) => {
      const tail = /[ -]+$/.exec(m)?.[0] ?? "";
      return "[redacted-number]" + tail;
    })
    .replace(/\b\d{3}-\d{2}-\d{4}\b/g, "[redacted-ssn]");
}

/** Collapses white space, trims and keeps at most `max` characters ("…" replacing the excess). */
export function shortenText(text: string, max: number): string {
  const t = text.replace(/\s+/g, " ").trim();
  return t.length <= max ? t : `${t.slice(0, Math.max(0, max - 1))}…`;
}

/** Trims and keeps at most `max` characters without collapsing white space. */
export function previewText(text: string, max: number): string {
  const t = text.trim();
  return t.length <= max ? t : `${t.slice(0, max - 1)}…`;
}
