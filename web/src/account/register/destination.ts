// The masked address a verification code went to.
export function maskedDestination(email?: string, phone?: string): string | undefined {
  const e = (email ?? "").trim();
  if (e.includes("@")) {
    const at = e.indexOf("@");
    const local = e.slice(0, at);
    const domain = e.slice(at + 1);
    if (local === "" || domain === "") return undefined;
    return local.length <= 2 ? `${local[0]}@${domain}` : `${local.slice(0, 2)}***@${domain}`;
  }
  const p = (phone ?? "").trim();
  if (p.length < 4) return undefined;
  return p.slice(0, -4).replace(/\d/g, "*") + p.slice(-4);
}
