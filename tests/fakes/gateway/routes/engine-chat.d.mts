// Types of the fake engine route module for the interface's tests.
import type { GatewayWorld } from "../index.mjs";
export const TRANSCRIPT_HEADER_DOMAIN: string;
export const TRANSCRIPT_FRAME_DOMAIN: string;
export const STREAM_CONTENT_TYPE: string;
export function transcriptCanonical(obj: Record<string, string>): string;
export function headerBytes(header: Record<string, string>): Uint8Array;
export function nextChain(chain: Uint8Array, seq: number, final: boolean, ciphertext: Uint8Array): Uint8Array;
export function setup(world: GatewayWorld, state: Record<string, any>): Promise<void>;
