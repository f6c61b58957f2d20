// The recovery bar's "Suggest safer wording": the blocked message goes to the guard's rewrite (or
// the task model's), and the suggestion replaces the composer text. The transcript never changes.
import { parseAssistantMeta } from "../store/messageMeta";
import { guardNotice } from "./guardBlock";
import { errorMessage, isAbortError, type EngineCore } from "./engineCore";
import { withTimeout } from "../../timing/signals";

export async function suggestSaferWording(core: EngineCore, assistantId: string): Promise<boolean> {
  const ext = core.ext;
  if (!ext.rewriteBlockedText) return false;
  const messages = core.transcript.activeMessages;
  const at = messages.findIndex((m) => m.id === assistantId);
  if (at < 0) return false;
  const previousUser = [...messages.slice(0, at)].reverse().find((m) => m.role === "user") ?? null;
  const notice = guardNotice(messages[at]!.content, previousUser);
  // Nothing to rewrite: no model is asked and the status stays as it is.
  if (!notice || !notice.blockedText.trim()) return false;
  const taskModel = core.deps.route.effectiveTaskModel();
  if (!taskModel) {
    const text = core.t("status.suggestSaferNoTaskModel");
    core.set({ sendStatus: text });
    core.log("warn", text);
    return false;
  }
  const route = core.deps.route.resolveInferenceTransportForOperation();
  if (!route.ok) {
    core.set({ localInferenceUnavailableAlert: true });
    return false;
  }
  core.set({ sendStatus: core.t("status.suggestSaferWording") });
  const categories = parseAssistantMeta(messages[at]!.content).meta.guardBlock?.categories ?? [];
  const controller = new AbortController();
  try {
    const suggestion = await ext.rewriteBlockedText({
      userText: notice.blockedText,
      categories: [...categories],
      taskModel,
      signal: controller.signal,
      complete: (req) =>
        core.deps.completeTaskModel({
          baseUrl: route.baseUrl,
          model: req.model,
          messages: req.messages,
          signal: withTimeout(req.signal, req.timeoutMs),
          preferLocalOllama: route.preferLocalOllama,
          conversationId: `task-rewrite:${assistantId}`,
          modelProvider: core.deps.route.modelProviderFor(req.model),
        }),
    });
    core.set({ sendStatus: null });
    core.prefillComposer(suggestion);
    return true;
  } catch (err) {
    if (isAbortError(err, controller.signal)) {
      core.set({ sendStatus: null });
      return false;
    }
    const text = ext.rewriteFailureText ? ext.rewriteFailureText(err) : errorMessage(err);
    core.set({ sendStatus: text });
    core.log("warn", text);
    return false;
  }
}
