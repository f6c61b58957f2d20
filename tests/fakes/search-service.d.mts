export type SearchShape = "array" | "results" | "hits" | "items" | "documents" | "brave" | "bing" | "serp" | "error";

export interface FakeHit {
  url: string;
  title: string;
  snippet: string;
}

export interface RecordedSearchRequest {
  method: string;
  path: string;
  query: Record<string, string>;
  headers: Record<string, string | string[] | undefined>;
  body: string;
  q: string;
}

export interface FakeSearchService {
  url: string;
  requests: RecordedSearchRequest[];
  setShape(shape: SearchShape): void;
  setHits(query: string, hits: FakeHit[]): void;
  close(): Promise<void>;
}

export const SHAPES: SearchShape[];
export function shaped(shape: SearchShape, hits: FakeHit[]): unknown;
export function startFakeSearchService(options?: { pageBase?: string; shape?: SearchShape; port?: number }): Promise<FakeSearchService>;
