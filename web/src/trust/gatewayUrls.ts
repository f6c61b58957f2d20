// Gateway addresses of the trust code.
import { trustPorts } from "./ports";

const strip = (s: string) => s.replace(/\/+$/, "");

/** The API base: B without trailing slashes, "/v1" added unless present (blank B: the configured gateway). */
export function gatewayApiBase(base?: string): string {
  const b = base !== undefined && base.trim() !== "" ? base.trim() : trustPorts().deployment.gatewayBase();
  const s = strip(b);
  return strip(s.endsWith("/v1") ? s : `${s}/v1`);
}
