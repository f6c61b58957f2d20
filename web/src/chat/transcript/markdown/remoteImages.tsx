// Pictures from the web in message text wait for the reader: a reply (or a page quoted in one)
// could otherwise make the program fetch any address, with whatever it carries in its query,
// the moment the chat opens. One click loads the pictures of that message.
import { createContext, useContext, useMemo, useState, type ReactNode } from "react";

interface RemoteImages {
  allowed: boolean;
  allow: () => void;
}

const RemoteImagesContext = createContext<RemoteImages | null>(null);

/** The pictures of one message: all held back until one of them is asked for. */
export function RemoteImagesScope({ children }: { children?: ReactNode }) {
  const [allowed, setAllowed] = useState(false);
  const value = useMemo(() => ({ allowed, allow: () => setAllowed(true) }), [allowed]);
  return <RemoteImagesContext.Provider value={value}>{children}</RemoteImagesContext.Provider>;
}

/** Whether this message's web pictures may load, and the switch that lets them. */
export function useRemoteImages(): RemoteImages {
  const scope = useContext(RemoteImagesContext);
  const [own, setOwn] = useState(false);
  return scope ?? { allowed: own, allow: () => setOwn(true) };
}

/** The host a placeholder names ("img.example.test"), or the address itself when it has none. */
export function imageHost(src: string): string {
  try {
    return new URL(src).host || src;
  } catch {
    return src;
  }
}
