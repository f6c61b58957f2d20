// The sign-in dialog of the main page, and the resume of a send stopped for sign-in.
import { useEffect, useRef, useState } from "react";
import { useChat, type ChatContextValue } from "../../chat/provider/ChatProvider";
import { useAuth } from "../../account/session/AuthProvider";
import { clearLoginSendStash, isAutoSendStash, isResumeReplyStash, peekLoginSendStash, takeLoginSendStash, type LoginSendStash } from "../../account/session/loginSendStash";
import { lazyPart, PartLoadFailedDialog, PartLoading } from "../../ui/lazyPart";
import type { LoginDialogProps } from "./LoginDialog";
import { registerSignInDialog, type SignInDialogOptions } from "../../account/signin/requestSignIn";
import { restoreToComposer, resumeStash } from "./interruptedSend";

/** Registers the main page's chat for the sign-in stash of the send pipeline. */
export function ChatRefBridge({ target }: { target: { current: ChatContextValue | null } }): null {
  const chat = useChat();
  target.current = chat;
  return null;
}

/** The dialog and its sign-in form load the first time it opens. */
const LoginDialog = lazyPart("sign-in dialog", () => import("./LoginDialog").then((m) => m.LoginDialog));

export function LoginModalHost() {
  const chat = useChat();
  const auth = useAuth();
  const [options, setOptions] = useState<SignInDialogOptions>({});
  const [open, setOpen] = useState(false);
  const [resumeTick, setResumeTick] = useState(0);
  const held = useRef<LoginSendStash | null>(null);
  const startupRead = useRef(false);
  const chatRef = useRef(chat);
  chatRef.current = chat;

  useEffect(
    () =>
      registerSignInDialog((o) => {
        setOptions(o);
        setOpen(true);
      }),
    [],
  );

  const ready = chat.desktopStorageGate === "ready" || chat.desktopStorageGate === "n/a";

  // Once per page life: a stash left from before a reload (or the sign-in page) is picked up.
  useEffect(() => {
    if (startupRead.current || !ready || auth.loading) return;
    startupRead.current = true;
    const stash = takeLoginSendStash();
    if (!stash) return;
    if (isAutoSendStash(stash) || isResumeReplyStash(stash)) held.current = stash;
    else restoreToComposer(chatRef.current, stash);
  }, [ready, auth.loading]);

  // The held stash goes as soon as the user is signed in.
  useEffect(() => {
    if (!auth.signedIn || !ready || !held.current) return;
    const stash = held.current;
    held.current = null;
    void resumeStash(chatRef.current, stash);
  }, [auth.signedIn, ready, resumeTick]);

  const close = () => {
    restoreToComposer(chat, peekLoginSendStash());
    clearLoginSendStash();
    setOpen(false);
  };

  const succeed = () => {
    setOpen(false);
    if (!options.resumeSendOnSuccess) return;
    const stash = takeLoginSendStash();
    if (stash && (isAutoSendStash(stash) || isResumeReplyStash(stash))) held.current = stash;
    setResumeTick((n) => n + 1);
  };

  const useLocal = () => {
    setOpen(false);
    void chat.resumeInterruptedSendWithLocalInference();
  };

  if (!open) return null;
  const props: LoginDialogProps = {
    message: options.message,
    onSuccess: succeed,
    onClose: close,
    onUseLocal: options.allowLocalInferenceFallback && !chat.isConfidentialModeForcedOn && chat.localInferenceAvailable ? useLocal : undefined,
  };
  return <LoginDialog.Render props={props} fallback={<PartLoading />} failed={() => <PartLoadFailedDialog onClose={close} />} />;
}
