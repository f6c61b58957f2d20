// A send whose search before the model is skipped or fails: the search's own alert is shown and
// the message still goes to the model without web sources (a local route with the client search).
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { makeHarness, type Harness } from "../../test/chatEngineHarness";
import { fakeSearchCarrier, type Answer } from "../../test/fakeSearchCarrier";
import { patchSearchSettings, resetSearchSettings } from "../../search/settings";
import { resetSearchState } from "../../search/augmentation";
import { setSearchHttp } from "../../search/http";
import { parseAssistantMeta } from "../store/messageMeta";

let h: Harness;
beforeEach(() => resetSearchState());
afterEach(() => {
  h?.uninstall();
  setSearchHttp(null);
  resetSearchSettings("local");
});

const NO_RESULTS = "Web search did not return results";

describe("a search that gives nothing does not stop the send", () => {
  it.each<[string, "deny" | "allow_redacted", () => Answer, { title: string; body: string } | null, number]>([
    ["the user refused to send the message to the search service", "deny", () => ({ body: "[]" }), { title: "Web search skipped", body: "Task-model query prep failed and redacted fallback was not allowed. Your message will send without web sources." }, 0],
    ["the search service answers 500", "allow_redacted", () => ({ status: 500, body: "boom" }), { title: NO_RESULTS, body: "Web search returned HTTP 500 — boom The assistant will continue without retrieved pages." }, 1],
    ["the search service cannot be reached", "allow_redacted", () => new Error("connection refused"), { title: NO_RESULTS, body: "Web search (POST) failed: connection refused The assistant will continue without retrieved pages." }, 1],
    ["the search finds nothing", "allow_redacted", () => ({ body: "[]" }), null, 1],
  ])("%s", async (_n, consent, answer, alert, requests) => {
    patchSearchSettings("local", { mode: "client", clientSearchUrl: "http://127.0.0.1:9100/search", searchRawPromptConsent: consent });
    const carrier = fakeSearchCarrier(answer);
    setSearchHttp(carrier);
    h = makeHarness();
    await h.engine.startStorageGate();
    h.engine.createChat();
    h.replies.push({ pieces: ["The kernel's latest release is on its site."] });
    expect(await h.engine.sendUserMessage("what is the latest release of the kernel?")).toBe(true);
    expect(h.engine.getState().searchFailureAlert).toEqual(alert);
    expect(h.engine.getState().sendAlert).toBeNull();
    expect(carrier.seen.filter((r) => r.url.startsWith("http://127.0.0.1:9100/"))).toHaveLength(requests);
    expect(h.streams).toHaveLength(1);
    const stored = [...h.data.chats.values()][0]!.messages;
    expect(parseAssistantMeta(stored[1]!.content).body).toBe("The kernel's latest release is on its site.");
    expect(h.logs.filter((l) => l.level === "error")).toEqual([]);
  });
});
