// How a failed client search is thrown: a reply that is no search JSON as its own text, a failure
// of the connection as a network failure (also when its text happens to name a search response),
// the key kept out of both.
import { afterEach, describe, expect, it } from "vitest";
import { fakeSearchCarrier } from "../test/fakeSearchCarrier";
import { clientSearch } from "./backends";
import { setSearchHttp } from "./http";
import { defaultSearchSettings } from "./settings";
import { NetworkFailureError } from "../net/networkErrors";

afterEach(() => setSearchHttp(null));

const settings = { ...defaultSearchSettings("local"), mode: "client" as const, clientSearchUrl: "http://127.0.0.1:9100/search", clientSearchApiKey: "sk-key-123456" };

describe("a failed client search", () => {
  it.each([
    ["a reply that is no JSON", () => ({ body: "<html>sk-key-123456</html>" }), "plain"],
    ["a connection that fails", () => new TypeError("Failed to fetch sk-key-123456"), "network"],
    ["a connection failure naming a search response", () => new Error("socket closed before the Web search response sk-key-123456"), "network"],
  ] as const)("%s", async (_n, answer, kind) => {
    setSearchHttp(fakeSearchCarrier(answer));
    const err = await clientSearch("q", settings).catch((e: unknown) => e);
    expect(err instanceof NetworkFailureError).toBe(kind === "network");
    expect(err instanceof Error).toBe(true);
    expect((err as Error).message).not.toContain("sk-key-123456");
    if (kind === "plain") expect((err as Error).message).toMatch(/^Web search response/);
  });
});
