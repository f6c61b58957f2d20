export function base32(buf: Uint8Array): string;
export function totpCode(secret: string, atMs?: number): string;
export function setup(world: import("../index.mjs").GatewayWorld, state: Record<string, unknown>): Promise<void>;
