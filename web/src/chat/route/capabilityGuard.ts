// Whether the web view offers what the confidential route needs: Web Crypto (random values and
// the subtle interface) and a usable IndexedDB (a throw-away database is opened, given a store,
// written once and deleted).

const PROBE_DB = "velmora-capability-probe";
const PROBE_LIMIT_MS = 5_000;

function hasWebCrypto(): boolean {
  const c = globalThis.crypto as Crypto | undefined;
  return !!c && typeof c.getRandomValues === "function" && typeof c.subtle === "object" && c.subtle !== null;
}

function indexedDbWorks(): Promise<boolean> {
  const idb = (globalThis as { indexedDB?: IDBFactory }).indexedDB;
  if (!idb) return Promise.resolve(false);
  return new Promise<boolean>((resolve) => {
    let settled = false;
    const finish = (ok: boolean) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      try {
        idb.deleteDatabase(PROBE_DB);
      } catch {
        /* nothing to remove */
      }
      resolve(ok);
    };
    const timer = setTimeout(() => finish(false), PROBE_LIMIT_MS);
    try {
      const req = idb.open(PROBE_DB, 1);
      req.onupgradeneeded = () => req.result.createObjectStore("probe");
      req.onerror = () => finish(false);
      req.onsuccess = () => {
        const db = req.result;
        try {
          const tx = db.transaction("probe", "readwrite");
          tx.objectStore("probe").put(1, "probe");
          tx.oncomplete = () => {
            db.close();
            finish(true);
          };
          tx.onerror = () => {
            db.close();
            finish(false);
          };
        } catch {
          db.close();
          finish(false);
        }
      };
    } catch {
      finish(false);
    }
  });
}

/** True when both Web Crypto and IndexedDB are usable. */
export async function probeBrowserCapabilities(): Promise<boolean> {
  return hasWebCrypto() && (await indexedDbWorks());
}
