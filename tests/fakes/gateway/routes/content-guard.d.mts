// Types of the content-guard route module for the interface's tests.
import type { GatewayWorld } from "../index.mjs";
export function setup(world: GatewayWorld, state: Record<string, any>): Promise<void>;
