// Types of the fake gateway world for the interface's tests (see README.md beside this file).
export interface GatewayRequest {
  host: string;
  method: string;
  path: string;
  params: Record<string, string>;
  query: Record<string, string>;
  headers: Record<string, string | string[] | undefined>;
  body: Buffer;
  text(): string;
  json(): unknown;
  at: number;
}
export interface GatewayReply {
  status?: number;
  headers?: Record<string, string>;
  body?: string | Buffer | Uint8Array;
  hangUp?: boolean;
  stream?: AsyncIterable<string | Uint8Array | symbol>;
  onClose?: (aborted: boolean) => void;
}
export interface Host {
  role: string;
  url: string;
  port: number;
  add(method: string, path: string, handler: (req: GatewayRequest) => GatewayReply | undefined | Promise<GatewayReply | undefined>): void;
}
export interface LoggedRequest {
  host: string;
  method: string;
  path: string;
  headers: Record<string, string | string[] | undefined>;
  body: string;
  at: number;
}
export interface GatewayWorld {
  options: Record<string, unknown>;
  hostnames: { website: string; github: string };
  gateway: Host;
  website: Host;
  github: Host;
  caPem: string;
  state: Record<string, any>;
  log: LoggedRequest[];
  urls: { gateway: string; website: string; github: string };
  facts: Record<string, any>;
  profile: Record<string, any>;
  defineCommand(name: string, fn: (args: any) => unknown): void;
  command(name: string, args?: Record<string, unknown>): Promise<any>;
  commandNames(): string[];
  onClose(fn: () => unknown): void;
  requests(host: string, pathPattern?: string): LoggedRequest[];
  close(): Promise<void>;
}
export interface GatewayWorldOptions {
  gatewayTls?: boolean;
  gatewayPort?: number;
  hostnames?: { website?: string; github?: string };
  allowedOrigins?: string[];
  modules?: string[];
  routeModules?: Record<string, { setup(world: GatewayWorld, state: any): unknown }>;
  [option: string]: unknown;
}
export const DEFAULT_HOSTNAMES: { website: string; github: string };
export function startGatewayWorld(options?: GatewayWorldOptions): Promise<GatewayWorld>;
