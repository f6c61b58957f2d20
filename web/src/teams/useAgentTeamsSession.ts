// Agent teams on the chat page: the quota is read once signed in with teams enabled; the local
// route switches the session's team choice off.
import { useEffect } from "react";
import { AgentTeamQuotaClient } from "./quota";
import { teamsStore } from "./teamsStore";

const teamsQuota = new AgentTeamQuotaClient();

export function useAgentTeamsSession(signedIn: boolean, teamsEnabled: boolean, confidentialMode: boolean): void {
  useEffect(() => {
    if (!signedIn || !teamsEnabled) return;
    void teamsQuota.readQuota().then((q) => teamsStore.mergeQuota(q));
  }, [signedIn, teamsEnabled]);
  useEffect(() => {
    if (!confidentialMode && teamsStore.getState().sessionOn) teamsStore.setSessionOn(false);
  }, [confidentialMode]);
}
