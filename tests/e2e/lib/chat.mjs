// The chat page of the real program, on the local route.
import fs from "node:fs";
import path from "node:path";
import { Driver, homeEnv } from "./webdriver.mjs";

const ENTER = "\uE007";

// Starts the program (`binary`, by default VELMORA_BIN) with its folders in `home`, makes
// `baseUrl` its local model server and the local route its route, and waits until `model` is the
// chosen chat model.
export async function startLocalChat(home, { baseUrl, model, env = {}, binary = process.env.VELMORA_BIN }) {
  const driver = await Driver.start({ binary, env: homeEnv(home, { no_proxy: "*", ...env }) });
  // The interface itself must be up (not the blank page the window starts with) before its
  // storage can be written.
  await driver.waitFor(
    async () => await driver.execute(`return location.protocol === "velmora:" && !!document.querySelector('[data-testid="main-page"]');`),
    20000,
  );
  await useLocalRoute(driver, { baseUrl, model });
  return driver;
}

// Makes `baseUrl` the running program's local model server and the local route its route, reloads
// the page, and waits until `model` is the chosen chat model.
export async function useLocalRoute(driver, { baseUrl, model }) {
  await driver.execute(
    `localStorage.setItem("velmora.chatApi.baseUrl", arguments[0]);
     localStorage.setItem("velmora.confidentialMode", "0");
     // The local route is chosen here: the one-time "Local AI found" sheet would cover the composer.
     localStorage.setItem("velmora.localInference.discoverySeen", "1");
     window.__beforeReload = true;
     setTimeout(() => location.reload(), 0);
     return true;`,
    [baseUrl],
  );
  await driver.waitFor(
    async () =>
      await driver.execute(
        `return !window.__beforeReload && !!document.querySelector('[data-testid="main-layout"]') &&
                document.querySelector('select[aria-label="Main chat model"]')?.value === arguments[0];`,
        [model],
      ),
    20000,
  );
}

// Types `text` into the composer and sends it with Enter (the box found again if the page
// replaced it in between).
export async function typeAndSend(driver, text) {
  const box = 'textarea[placeholder^="Send a message"]';
  await driver.typeInto(box, text);
  await driver.typeInto(box, ENTER);
}

// Whether a reply is being generated (the stop button shows).
export const generating = (driver) => driver.execute(`return !!document.querySelector('button[aria-label="Stop generation"]');`);

// Every conversation.md under the data folder in `home`: its path and the chat folder's name.
export function chatTranscripts(home) {
  const out = [];
  const walk = (dir) => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch (e) {
      // The program renames a chat's folder when its title is set: a folder listed a moment
      // ago may be gone. The waits that call this read again.
      if (e.code === "ENOENT") return;
      throw e;
    }
    for (const e of entries) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name === "conversation.md") out.push({ path: p, folder: path.basename(dir) });
    }
  };
  const chats = path.join(home, "Velmora", "chats");
  if (fs.existsSync(chats)) walk(chats);
  return out;
}

// The chats' transcripts with their text (`md`). A transcript listed a moment ago may be gone by
// the time it is read, its folder renamed for the chat's title: it is left out, and the waits
// that call this read again.
export function readTranscripts(home) {
  const out = [];
  for (const t of chatTranscripts(home)) {
    try {
      out.push({ ...t, md: fs.readFileSync(t.path, "utf8") });
    } catch (e) {
      if (e.code !== "ENOENT") throw e;
    }
  }
  return out;
}

// The user's text as the model got it: today's date goes in front of it, after a rule.
export function userTextSent(message) {
  if (message?.role !== "user" || typeof message.content !== "string") return null;
  const m = /^Today's date \(client local\): \d{4}-\d{2}-\d{2} [\s\S]*?\n\n---\n\n([\s\S]*)$/.exec(message.content);
  return m ? m[1] : null;
}
