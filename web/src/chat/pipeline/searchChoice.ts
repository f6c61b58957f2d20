// The open chat's web search choice (on or off, and its depth), kept per chat, and on a draft
// until its first message stores it.
import type { ResearchPrompt } from "../../account/identity/serverConfig";
import { readResearchPromptId, writeResearchPromptId } from "../../search";
import type { SearchExperience } from "../store/chatStore";
import type { EngineCore } from "./engineCore";

export class SearchChoice {
  constructor(private readonly core: EngineCore) {}

  setEnabled = async (on: boolean): Promise<void> => {
    const c = this.core;
    const id = c.state.activeId;
    if (id && !c.drafts.has(id)) await c.deps.store.setChatSearchEnabled(id, on);
    else if (id) {
      if (on) c.draftSearchOff.delete(id);
      else c.draftSearchOff.add(id);
    }
    c.set({ threadSearchEnabled: on });
  };

  /** Research depth is offered only where the search feature allows it (never on the local route). */
  researchAllowed(): boolean {
    const route = this.core.deps.route.resolveInferenceTransportForOperation();
    if (route.intent === "local") return false;
    return this.core.ext.researchSearchAllowed?.() ?? false;
  }

  /** The research prompts offered (the remote configuration's, else the built-in list). */
  promptCatalog(): ResearchPrompt[] {
    return this.core.ext.researchPromptCatalog?.() ?? [];
  }

  /** Stores the open chat's research prompt (empty means "default"). */
  setResearchPromptId = (id: string): void => {
    const c = this.core;
    const chatId = c.state.activeId;
    const value = chatId ? writeResearchPromptId(chatId, id) : id.trim() || "default";
    c.set({ researchPromptId: value });
  };

  private researchUnavailableBody(): string {
    const c = this.core;
    return c.deps.route.resolveInferenceTransportForOperation().intent === "local"
      ? c.t("search.researchUnavailableLocal")
      : c.t("search.expResearchUnavailable");
  }

  setExperience = async (value: SearchExperience): Promise<void> => {
    const c = this.core;
    if (value === "research" && !this.researchAllowed()) {
      c.reportAlert(c.t("search.researchUnavailableTitle"), this.researchUnavailableBody());
      return;
    }
    const id = c.state.activeId;
    if (id && !c.drafts.has(id)) await c.deps.store.setChatSearchExperience(id, value);
    else if (id) {
      if (value === "research") c.draftSearchMode.set(id, "research");
      else c.draftSearchMode.delete(id);
    }
    c.set({ threadSearchExperience: value });
  };

  /** Shows the stored choice of a chat just opened (research falls back where it is not offered). */
  async load(id: string): Promise<void> {
    const c = this.core;
    try {
      const [enabled, experience] = await Promise.all([c.deps.store.getChatSearchEnabled(id), c.deps.store.getChatSearchExperience(id)]);
      if (c.state.activeId !== id) return;
      let shown: SearchExperience = experience ?? "expert";
      if (shown === "research" && !this.researchAllowed()) {
        shown = "expert";
        c.reportAlert(c.t("search.researchDowngradedTitle"), this.researchUnavailableBody());
        await c.deps.store.setChatSearchExperience(id, "expert");
      }
      if (c.state.activeId === id) c.set({ threadSearchEnabled: enabled, threadSearchExperience: shown, researchPromptId: readResearchPromptId(id) });
    } catch {
      /* the shown choice stays */
    }
  }
}
