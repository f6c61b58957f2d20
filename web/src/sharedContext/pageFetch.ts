// A web page's text for the shared-context preview, through the page fetch of web search (a part
// loaded with its first use; when it cannot be loaded the preview says the page was not fetched).
import type { FetchedPage } from "./SharedContextDialog";

export async function fetchPageText(url: string, signal?: AbortSignal): Promise<FetchedPage> {
  let fetchUrlContent: typeof import("../search/fetchUrl").fetchUrlContent;
  try {
    ({ fetchUrlContent } = await import("../search/fetchUrl"));
  } catch {
    return { text: "", error: "" };
  }
  const r = await fetchUrlContent(url, signal ? { signal } : {});
  return r.error ? { text: "", error: r.error } : { text: r.plainText ?? "" };
}
