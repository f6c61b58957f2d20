// What the chat provider hands each feature that joins a send: the page's current facts (remote
// configuration, sign-in, locale, the route's choice, the engine's state) and its services. Each
// feature turns it into its part of the send extensions in its own folder, so the provider joins
// a feature with one line.
import type { ServerConfig } from "../../account/identity/serverConfig";
import type { RouteController } from "../route/routeController";
import type { ChatStore } from "../store/chatStore";
import type { ChatState } from "./engineCore";

export interface SendFeatureHost {
  /** The latest remote configuration (none before the first load). */
  config(): ServerConfig | null;
  signedIn(): boolean;
  locale(): string;
  translate(key: string, values?: Record<string, string | number>): string;
  log(level: "info" | "warn" | "error", message: string, detail?: string): void;
  /** Running inside the desktop program (the data folder is there). */
  isDesktop(): boolean;
  store: ChatStore;
  /** The engine's state; null only while the engine is being made. */
  chatState(): ChatState | null;
  route: Pick<RouteController, "getState" | "visionKey" | "setChatModel">;
  /** Verified trust for a confidential engine, through the trust gate; `onRetryStatus` gets its progress texts. */
  ensureTrust(engineId: string, onRetryStatus?: (text: string) => void): Promise<{ ok: true } | { ok: false; message: string }>;
  /** Whether the engine's stored trust lets a send go without verifying first. */
  isTrustFresh(engineId: string): boolean;
}
