// The script heap as the tests that check what a long text keeps alive read it: Node's collector,
// exposed for the test, run before each reading.
import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";

/** A reader of the heap in use after `collections` full collections each time it is called. */
export function heapAfterCollections(collections: number): () => number {
  setFlagsFromString("--expose-gc");
  const gc = runInNewContext("gc") as () => void;
  return () => {
    for (let i = 0; i < collections; i++) gc();
    return process.memoryUsage().heapUsed;
  };
}

/** The same text as a string of its own in the heap (not a slice or a join of another). */
export const ownString = (s: string): string => JSON.parse(JSON.stringify(s)) as string;
