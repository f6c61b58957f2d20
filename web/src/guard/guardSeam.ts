// The content guard's part in a send: the prompt check before the model call, the check of every
// streamed update, and the safer wording offered under a blocked message.
import type { SendFeatureHost } from "../chat/pipeline/featureHost";
import type { SendExtensions } from "../chat/pipeline/types";
import { GuardClient, guardPolicyFrom, type GuardPolicy } from "./guardClient";
import { saferWordingFailureText, suggestSaferWording } from "./saferWording";

export interface GuardSeamDeps {
  /** The policy of the latest remote configuration. */
  policy: () => GuardPolicy;
  client?: GuardClient;
  locale: () => string;
}

type GuardExtensions = Required<Pick<SendExtensions, "contentGuardEnabled" | "contentGuardInput" | "contentGuardStream" | "rewriteBlockedText" | "rewriteFailureText">>;

export function guardSendExtensions(deps: GuardSeamDeps): GuardExtensions {
  const client = deps.client ?? new GuardClient();
  return {
    contentGuardEnabled: () => deps.policy().enabled,
    contentGuardInput: async (ctx) => {
      await client.checkPrompt(deps.policy(), ctx.history, ctx.signal);
      return { blocked: false };
    },
    contentGuardStream: async (ctx, assistantText) => {
      const policy = deps.policy();
      if (!policy.enabled) return;
      await client.checkStream(policy, ctx.history, ctx.text, assistantText, ctx.signal);
    },
    rewriteBlockedText: (req) =>
      suggestSaferWording({
        policy: deps.policy(),
        client,
        taskModel: req.taskModel,
        userText: req.userText,
        categories: req.categories,
        signal: req.signal,
        complete: req.complete,
      }),
    rewriteFailureText: (err) => saferWordingFailureText(err, deps.locale()),
  };
}

/** The content guard in the chat page's sends, as the latest remote configuration sets it. */
export function guardSeam(host: SendFeatureHost): GuardExtensions {
  return guardSendExtensions({ policy: () => guardPolicyFrom(host.config()), locale: host.locale });
}
