import type { CatalogEntry } from "../../../search/citations";
import { isExternalHttpUrl } from "../../../bridge/externalLinks";

/** The numbered entries of a source list; only web addresses are links, and they open outside. */
export function SourceItems({ sources, openLink }: { sources: readonly CatalogEntry[]; openLink: (url: string) => void }) {
  return (
    <>
      {sources.map((s, i) => (
        <li key={`${s.url}-${i}`} value={s.index ?? i + 1}>
          {isExternalHttpUrl(s.url) ? (
            <a
              href={s.url}
              target="_blank"
              rel="noopener noreferrer"
              onClick={(e) => {
                e.preventDefault();
                openLink(s.url);
              }}
            >
              {s.title || s.url}
            </a>
          ) : (
            <span>{s.title || s.url}</span>
          )}
        </li>
      ))}
    </>
  );
}
