// What the transcript and the composer need to show stored attachments: the open chat's files
// read through the vault store, and the edited-image card's follow-up message.
import { createContext, useContext } from "react";
import type { IngestRef } from "./ingestStore";

export interface VaultAccess {
  chatId: string | null;
  readChatAttachment(chatId: string, fileId: string): Promise<Uint8Array | null>;
  readTeamFile(fileId: string, fileName: string): Promise<Uint8Array | null>;
  readChatDerived(chatId: string, fileId: string): Promise<Uint8Array | null>;
  sendText(text: string): void;
  /** Team reference files: listing, upload through the picker, staging for the next message. */
  teamVault: {
    enabled: boolean;
    stagedIds: readonly string[];
    list(): Promise<IngestRef[]>;
    upload(): Promise<IngestRef[]>;
    attach(ref: IngestRef): Promise<void>;
  };
}

export const VaultAccessContext = createContext<VaultAccess | null>(null);

export function useVaultAccess(): VaultAccess | null {
  return useContext(VaultAccessContext);
}
