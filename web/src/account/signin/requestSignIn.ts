// Opens the sign-in dialog of the main page when it is mounted, else the sign-in page.
export interface SignInRequest {
  message?: string;
  returnTo?: string;
  allowLocalInferenceFallback?: boolean;
  resumeSendOnSuccess?: boolean;
  preferRoute?: boolean;
  replace?: boolean;
}

export type SignInDialogOptions = Pick<SignInRequest, "message" | "returnTo" | "allowLocalInferenceFallback" | "resumeSendOnSuccess">;

type DialogHandler = (options: SignInDialogOptions) => void;
type Navigator = (path: string, options: { replace: boolean; state: unknown }) => void;

let dialogHandler: DialogHandler | null = null;
let navigator: Navigator | null = null;

export function registerSignInDialog(handler: DialogHandler): () => void {
  dialogHandler = handler;
  return () => {
    if (dialogHandler === handler) dialogHandler = null;
  };
}

export function registerSignInNavigator(fn: Navigator): () => void {
  navigator = fn;
  return () => {
    if (navigator === fn) navigator = null;
  };
}

export function requestSignIn(options: SignInRequest = {}): void {
  if (!options.preferRoute && dialogHandler) {
    const o: SignInDialogOptions = {};
    if (options.message !== undefined) o.message = options.message;
    if (options.returnTo !== undefined) o.returnTo = options.returnTo;
    if (options.allowLocalInferenceFallback) o.allowLocalInferenceFallback = true;
    if (options.resumeSendOnSuccess) o.resumeSendOnSuccess = true;
    dialogHandler(o);
    return;
  }
  const state: Record<string, string> = {};
  if (options.message !== undefined) state.message = options.message;
  if (options.returnTo !== undefined) state.returnTo = options.returnTo;
  if (navigator) navigator("/login", { replace: options.replace === true, state });
  else window.location.assign("/login");
}

/** Goes to an account page through the router (a new document load before the router is up). */
export function openAccountPage(path: string, replace = false): void {
  if (navigator) navigator(path, { replace, state: null });
  else window.location.assign(path);
}
