// What a stored message shows: its body, thinking, sources and the counts of the sources line.
import { citedNumbers, type CatalogEntry } from "../../search/citations";
import { parseAssistantMeta, parseUserMeta, userBodyForDisplay, type AssistantMeta, type UserMeta } from "../store/messageMeta";
import { splitThinking } from "../../models/thinking";
import { extractSourcesFromText } from "../../search/webSources";

export interface AssistantParts {
  meta: AssistantMeta;
  /** Thinking text, or null when the reply has none. */
  thinking: string | null;
  answer: string;
  catalog: CatalogEntry[];
  providedCount: number;
}

/** The last reply taken apart: a streaming reply's body and its reader ask for the same text. */
let lastParts: { content: string; parts: AssistantParts } | null = null;

export function assistantParts(content: string): AssistantParts {
  if (lastParts && lastParts.content === content) return lastParts.parts;
  const parts = takeApart(content);
  lastParts = { content, parts };
  return parts;
}

function takeApart(content: string): AssistantParts {
  const { body, meta } = parseAssistantMeta(content);
  let catalog: CatalogEntry[] = meta.sourceCatalog ?? [];
  if (!meta.sourceCatalog) {
    catalog = extractSourcesFromText(content).map((s) => ({ title: s.title, url: s.url, index: s.refIndex }));
  }
  const providedCount = meta.sourcesProvidedCount ?? catalog.length;
  const split = splitThinking(body);
  return {
    meta,
    thinking: split ? split.thinking : null,
    answer: split ? split.answer : body,
    catalog,
    providedCount,
  };
}

export interface UserParts {
  meta: UserMeta;
  text: string;
}

export function userParts(content: string): UserParts {
  return { meta: parseUserMeta(content).meta, text: userBodyForDisplay(content) };
}

/** The sources line under a reply: "n sources provided · k cited in reply" or "n source(s) provided". */
export function sourcesLine(answer: string, catalog: readonly CatalogEntry[], provided: number): string {
  const known = new Set(catalog.map((e, i) => (typeof e.index === "number" ? e.index : i + 1)));
  const cited = citedNumbers(answer).filter((n) => known.has(n)).length;
  if (cited >= 1 && cited < provided) return `${provided} sources provided · ${cited} cited in reply`;
  return `${provided} source${provided === 1 ? "" : "s"} provided`;
}
