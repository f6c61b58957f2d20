// Lets code outside the components navigate with the router (for example the sign-in request).

export interface NavigateOptions {
  replace?: boolean;
  state?: unknown;
}

export type NavigateFn = (path: string, options?: NavigateOptions) => void;

let registered: NavigateFn | null = null;

export function registerNavigate(fn: NavigateFn): () => void {
  registered = fn;
  return () => {
    if (registered === fn) registered = null;
  };
}

/** Navigates in the page when the router is mounted; answers whether it did. */
export function navigateTo(path: string, options?: NavigateOptions): boolean {
  if (!registered) return false;
  registered(path, options);
  return true;
}
