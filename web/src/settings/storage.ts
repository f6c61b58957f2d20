// Guarded access to the web view's local and session storage. Storage that is missing or
// throws reads as "no value"; writes to it are dropped.

type Area = "local" | "session";

function area(which: Area): Storage | null {
  try {
    if (typeof window === "undefined") return null;
    return which === "local" ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

function get(which: Area, key: string): string | null {
  try {
    return area(which)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function set(which: Area, key: string, value: string): void {
  try {
    area(which)?.setItem(key, value);
  } catch {
    /* storage full or unavailable: the write is dropped */
  }
}

function remove(which: Area, key: string): void {
  try {
    area(which)?.removeItem(key);
  } catch {
    /* unavailable storage: nothing to remove */
  }
}

export const safeLocalGet = (key: string): string | null => get("local", key);
export const safeLocalSet = (key: string, value: string): void => set("local", key, value);
export const safeLocalRemove = (key: string): void => remove("local", key);
export const safeSessionGet = (key: string): string | null => get("session", key);
export const safeSessionSet = (key: string, value: string): void => set("session", key, value);
export const safeSessionRemove = (key: string): void => remove("session", key);

/** Whether local storage can be used at all (callers that only cache skip caching without it). */
export function localStorageAvailable(): boolean {
  return area("local") !== null;
}

/** The keys currently in local storage (empty when storage is unavailable). */
export function localStorageKeys(): string[] {
  try {
    const s = area("local");
    if (!s) return [];
    const keys: string[] = [];
    for (let i = 0; i < s.length; i += 1) {
      const k = s.key(i);
      if (k !== null) keys.push(k);
    }
    return keys;
  } catch {
    return [];
  }
}

/** The trimmed stored text, or undefined when absent or blank. */
export function readTrimmedLocal(key: string): string | undefined {
  const raw = safeLocalGet(key);
  if (raw === null) return undefined;
  const t = raw.trim();
  return t === "" ? undefined : t;
}

/**
 * A stored JSON record: undefined when absent, when the text does not parse, or when it parses
 * to something other than a plain object.
 */
export function readLocalJsonObject(key: string): Record<string, unknown> | undefined {
  return parseJsonObject(safeLocalGet(key));
}

export function parseJsonObject(text: string | null | undefined): Record<string, unknown> | undefined {
  if (text === null || text === undefined || text.trim() === "") return undefined;
  try {
    const v: unknown = JSON.parse(text);
    if (v === null || typeof v !== "object" || Array.isArray(v)) return undefined;
    return v as Record<string, unknown>;
  } catch {
    return undefined;
  }
}

export function writeLocalJson(key: string, value: unknown): void {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  safeLocalSet(key, text);
}

/**
 * A stored positive number: undefined when absent, empty, not a finite number or not above 0.
 */
export function readPositiveNumber(key: string): number | undefined {
  const raw = safeLocalGet(key);
  if (raw === null || raw.trim() === "") return undefined;
  const n = Number(raw.trim());
  if (!Number.isFinite(n) || n <= 0) return undefined;
  return n;
}
