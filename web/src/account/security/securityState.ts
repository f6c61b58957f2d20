// What the account security page loads once when it opens: whether the stored session still
// answers, and the signed-in sessions.
import { listSessions, probeAuthSession, type SessionEntry } from "../client/authClient";

export interface AccountSecurityState {
  sessionReady: boolean;
  sessions: SessionEntry[];
}

export async function loadAccountSecurityState(): Promise<AccountSecurityState> {
  if (!(await probeAuthSession())) return { sessionReady: false, sessions: [] };
  const sessions = await listSessions()
    .then((r) => r.sessions ?? [])
    .catch(() => []);
  return { sessionReady: true, sessions };
}
