// Whether a host name is this machine or a private network.

function ipv4Groups(host: string): number[] | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!m) return null;
  const groups = m.slice(1).map(Number);
  return groups.every((g) => g <= 255) ? groups : null;
}

export function isLocalOrPrivateHost(hostName: string | null | undefined): boolean {
  let h = (hostName ?? "").toLowerCase();
  if (h.startsWith("[")) h = h.slice(1);
  if (h.endsWith("]")) h = h.slice(0, -1);
  if (h === "") return false;
  if (h === "localhost" || h.endsWith(".localhost") || h === "0.0.0.0" || h.endsWith(".local")) return true;
  const v4 = ipv4Groups(h);
  if (v4) {
    const [a, b] = v4 as [number, number, number, number];
    return (
      a === 10 ||
      a === 127 ||
      a === 0 ||
      (a === 169 && b === 254) ||
      (a === 172 && b >= 16 && b <= 31) ||
      (a === 192 && b === 168)
    );
  }
  if (h.includes(":")) {
    const v6 = h.split("%")[0] ?? "";
    return v6 === "::1" || v6 === "::" || v6.startsWith("fe80:") || v6.startsWith("fc") || v6.startsWith("fd");
  }
  return false;
}
