// Under WebDriver the end-to-end checks call a few of the interface's own functions that no
// control of the page runs on demand. Nothing is exposed in a session a person drives.
import { hydrateAccessTokenFromSecureStore } from "../bridge/authTokenStorage";
import { trustAutomation } from "../trust/automation";
import { confidentialAutomation } from "../confidential/automation";

export const AUTOMATION_KEY = "__VELMORA_AUTOMATION__";

export function exposeForAutomation(win: Window = window): void {
  if (win.navigator?.webdriver !== true || Object.prototype.hasOwnProperty.call(win, AUTOMATION_KEY)) return;
  Object.defineProperty(win, AUTOMATION_KEY, {
    value: Object.freeze({ hydrateAccessTokenFromSecureStore, trust: trustAutomation, confidential: confidentialAutomation }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
}
