// A web page's text for the shared-context preview, through the page fetch of web search.
import { fetchUrlContent } from "../search";
import type { FetchedPage } from "./SharedContextDialog";

export async function fetchPageText(url: string, signal?: AbortSignal): Promise<FetchedPage> {
  const r = await fetchUrlContent(url, signal ? { signal } : {});
  return r.error ? { text: "", error: r.error } : { text: r.plainText ?? "" };
}
