// Under WebDriver the end-to-end checks call a few of the interface's own functions that no
// control of the page runs on demand. Nothing is exposed in a session a person drives. The trust
// and confidential areas are parts of their own: each call loads its area first.
import { hydrateAccessTokenFromSecureStore } from "../bridge/authTokenStorage";
import type { trustAutomation } from "../trust/automation";
import type { confidentialAutomation } from "../confidential/automation";

export const AUTOMATION_KEY = "__VELMORA_AUTOMATION__";

type Area = Readonly<Record<string, (...args: never[]) => Promise<unknown>>>;

/** An area whose functions load its module on their first call. */
function lazyArea<A extends Area>(names: Record<keyof A & string, true>, load: () => Promise<A>): A {
  const area: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
  for (const name of Object.keys(names) as (keyof A & string)[]) area[name] = (...args) => load().then((a) => (a[name] as (...xs: unknown[]) => Promise<unknown>)(...args));
  return Object.freeze(area) as unknown as A;
}

export function exposeForAutomation(win: Window = window): void {
  if (win.navigator?.webdriver !== true || Object.prototype.hasOwnProperty.call(win, AUTOMATION_KEY)) return;
  const trust = lazyArea<typeof trustAutomation>({ probe: true, verifyPlatform: true, verifyEngine: true, ensure: true, readStored: true, dropCaches: true }, () =>
    import("../trust/automation").then((m) => m.trustAutomation),
  );
  const confidential = lazyArea<typeof confidentialAutomation>({ chat: true }, () =>
    import("../confidential/automation").then((m) => m.confidentialAutomation),
  );
  Object.defineProperty(win, AUTOMATION_KEY, {
    value: Object.freeze({ hydrateAccessTokenFromSecureStore, trust, confidential }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
}
