// What the screens show of agent teams: the held quota, the running team's worker chips, and the
// session switch.
import { mergeQuota, readAutoSuggest, readTeamsSessionFlag, writeAutoSuggest, writeTeamsSessionFlag, type AgentTeamQuota } from "./quota";
import type { WorkerProgress } from "./runTeam";

export interface TeamsState {
  quota: AgentTeamQuota | null;
  workers: WorkerProgress[];
  sessionOn: boolean;
  /** The composer may suggest a team for complex prompts. */
  autoSuggest: boolean;
}

export class TeamsStore {
  private state: TeamsState = { quota: null, workers: [], sessionOn: readTeamsSessionFlag(), autoSuggest: readAutoSuggest() };
  private readonly listeners = new Set<() => void>();

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  getState = (): TeamsState => this.state;

  private set(patch: Partial<TeamsState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  mergeQuota(q: AgentTeamQuota | null): void {
    const merged = mergeQuota(this.state.quota, q);
    if (merged !== this.state.quota) this.set({ quota: merged });
  }
  setWorkers(workers: WorkerProgress[]): void {
    this.set({ workers });
  }
  setAutoSuggest(on: boolean): void {
    writeAutoSuggest(on);
    this.set({ autoSuggest: on });
  }
  setSessionOn(on: boolean): void {
    writeTeamsSessionFlag(on);
    this.set({ sessionOn: on });
  }
}

export const teamsStore = new TeamsStore();
