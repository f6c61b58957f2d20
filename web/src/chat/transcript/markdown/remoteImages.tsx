// Pictures from the web in message text wait for the reader: a reply (or a page quoted in one)
// could otherwise make the program fetch any address, with whatever it carries in its query,
// the moment the chat opens. One click loads the pictures of that message. The help sheet's
// answers hold theirs back the same way.
import { createContext, useContext, useMemo, useState, type ReactNode } from "react";
import { isExternalHttpUrl } from "../../../bridge/externalLinks";
import { useLocale } from "../../../i18n/LocaleProvider";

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

/**
 * A picture of markdown text: an http(s) one waits behind a button naming its host until the
 * reader asks for it; any other address shows only its alternative text.
 */
export function RemoteImage({ src, alt }: { src?: string; alt?: string }) {
  const { t } = useLocale();
  const images = useRemoteImages();
  if (!src || !isExternalHttpUrl(src)) return alt ? <span className="md-img-alt">{alt}</span> : null;
  if (!images.allowed) {
    const host = imageHost(src);
    return (
      <button type="button" className="md-img-remote" title={alt || undefined} onClick={images.allow}>
        {t("chat.remoteImage", { host })}
      </button>
    );
  }
  return <img className="md-img" src={src} alt={alt ?? ""} loading="lazy" referrerPolicy="no-referrer" />;
}
