// The account awaiting its verification code, kept in session storage until verified.
import { parseJsonObject, safeSessionGet, safeSessionRemove, safeSessionSet } from "../../settings/storage";

export const PENDING_VERIFICATION_KEY = "velmora.pendingVerification.v1";

export interface PendingVerification {
  userId: string;
  email?: string;
  phone?: string;
  fromRegister?: boolean;
  fromLogin?: boolean;
}

export function savePendingVerification(record: PendingVerification): void {
  safeSessionSet(PENDING_VERIFICATION_KEY, JSON.stringify(record));
}

export function readPendingVerification(): PendingVerification | undefined {
  const o = parseJsonObject(safeSessionGet(PENDING_VERIFICATION_KEY));
  if (!o || typeof o.userId !== "string" || o.userId.trim() === "") return undefined;
  const out: PendingVerification = { userId: o.userId };
  if (typeof o.email === "string") out.email = o.email;
  if (typeof o.phone === "string") out.phone = o.phone;
  if (o.fromRegister === true) out.fromRegister = true;
  if (o.fromLogin === true) out.fromLogin = true;
  return out;
}

export const clearPendingVerification = (): void => safeSessionRemove(PENDING_VERIFICATION_KEY);

type Navigate = (path: string, options: { replace: boolean; state: unknown }) => void;

export function openVerification(navigate: Navigate, v: PendingVerification & { verificationCode?: string }): void {
  const { verificationCode, ...record } = v;
  void verificationCode;
  savePendingVerification(record);
  navigate("/verify", { replace: true, state: v });
}
