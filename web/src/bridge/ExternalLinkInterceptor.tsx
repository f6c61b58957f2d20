import { useEffect } from "react";
import { isExternalHttpUrl, openExternalUrl } from "./externalLinks";

/** Sends plain clicks on external http(s) links to the default browser while mounted. */
export function handleExternalLinkClick(event: MouseEvent): void {
  if (event.defaultPrevented) return;
  if (event.button !== 0) return;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const target = event.target;
  if (!(target instanceof Element)) return;
  const anchor = target.closest("a[href]");
  if (!anchor) return;
  const href = anchor.getAttribute("href") ?? "";
  if (!isExternalHttpUrl(href)) return;
  event.preventDefault();
  void openExternalUrl(href).catch(() => {
    /* nothing more to try */
  });
}

export function ExternalLinkInterceptor(): null {
  useEffect(() => {
    document.addEventListener("click", handleExternalLinkClick);
    return () => document.removeEventListener("click", handleExternalLinkClick);
  }, []);
  return null;
}
