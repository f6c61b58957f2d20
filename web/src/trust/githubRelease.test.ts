// The GitHub release hash check, input by input: which release pages give which tags, the API
// requests and their failures, the version rule, every place a hash may be published, and the
// release address of a success.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { checkReleaseHash } from "./githubRelease";
import { configureTrustPorts, resetTrustPorts } from "./ports";

const WEB = "https://gh.test";
const API = "https://api.gh.test";
const HASH = "ab".repeat(32);
const OTHER = "cd".repeat(32);

type Answer = { status?: number; json?: unknown; text?: string } | "network-error" | "hang" | "bad-json";
let answers: Map<string, Answer>;
let requests: { url: string; headers: Record<string, string> }[];

const fetchImpl = ((url: string, init: RequestInit) => {
  requests.push({ url, headers: (init.headers ?? {}) as Record<string, string> });
  const a = answers.get(url) ?? { status: 404 };
  if (a === "network-error") return Promise.reject(new TypeError("Failed to fetch"));
  if (a === "hang") return new Promise((_r, reject) => init.signal?.addEventListener("abort", () => reject(new DOMException("Aborted", "AbortError"))));
  if (a === "bad-json") return Promise.resolve(new Response("{", { status: 200 }));
  return Promise.resolve(new Response(a.text ?? JSON.stringify(a.json ?? {}), { status: a.status ?? 200 }));
}) as typeof fetch;

const apiUrl = (owner: string, repo: string, tag: string) => `${API}/repos/${owner}/${repo}/releases/tags/${tag}`;
const release = (over: Record<string, unknown> = {}) => ({ tag_name: "v1.2.3", body: `sha256 ${HASH}`, html_url: `${WEB}/maker/engine/releases/tag/v1.2.3`, assets: [], ...over });

beforeEach(() => {
  answers = new Map();
  requests = [];
  configureTrustPorts({ deployment: { githubWebBase: `${WEB}//`, githubApiBase: `${API}//` }, fetch: fetchImpl });
});
afterEach(() => {
  resetTrustPorts();
  vi.useRealTimers();
});

const check = (releaseUrl: string, version?: string, binarySha256 = HASH) => checkReleaseHash({ binarySha256, releaseUrl, version, fetchImpl });

describe("release pages and their tags", () => {
  test.each([
    ["a tag page", `${WEB}/maker/engine/releases/tag/v1.2.3`, undefined, ["maker/engine/releases/tags/v1.2.3"]],
    ["a tag page with blanks around it", ` ${WEB}/maker/engine/releases/tag/v1.2.3 `, undefined, ["maker/engine/releases/tags/v1.2.3"]],
    ["a tag with a slash, percent-encoded again", `${WEB}/maker/engine/releases/tag/team/v1`, undefined, ["maker/engine/releases/tags/team%2Fv1"]],
    ["a percent-encoded tag, decoded first", `${WEB}/maker/engine/releases/tag/v1%2B7`, undefined, ["maker/engine/releases/tags/v1%2B7"]],
    ["a tag that does not decode is taken as written", `${WEB}/maker/engine/releases/tag/v1%zz`, undefined, ["maker/engine/releases/tags/v1%25zz"]],
    ["a tag of two segments that does not decode keeps its slash", `${WEB}/maker/engine/releases/tag/team/v1%zz`, undefined, ["maker/engine/releases/tags/team%2Fv1%25zz"]],
    ["a page below the latest release: the version's tags", `${WEB}/maker/engine/releases/latest/download`, "1.2.3", ["maker/engine/releases/tags/v1.2.3", "maker/engine/releases/tags/1.2.3"]],
    ["only a leading v is removed from the version", `${WEB}/maker/engine`, "1.0-rev2", ["maker/engine/releases/tags/v1.0-rev2", "maker/engine/releases/tags/1.0-rev2"]],
    ["a download page names its tag", `${WEB}/maker/engine/releases/v2.0.0`, undefined, ["maker/engine/releases/tags/v2.0.0"]],
    ["the tag page wins over the version", `${WEB}/maker/engine/releases/tag/v1.2.3`, "9.9.9", ["maker/engine/releases/tags/v1.2.3"]],
    ["the latest page: the version's two tags", `${WEB}/maker/engine/releases/latest`, "1.2.3", ["maker/engine/releases/tags/v1.2.3", "maker/engine/releases/tags/1.2.3"]],
    ["a tag page without a tag: the version's tags", `${WEB}/maker/engine/releases/tag`, "V1.2.3", ["maker/engine/releases/tags/v1.2.3", "maker/engine/releases/tags/1.2.3"]],
    ["the releases list: the version's tags", `${WEB}/maker/engine/releases`, " v1.2.3 ", ["maker/engine/releases/tags/v1.2.3", "maker/engine/releases/tags/1.2.3"]],
    ["a repository page: the version's tags", `${WEB}/maker/engine`, "1.2.3", ["maker/engine/releases/tags/v1.2.3", "maker/engine/releases/tags/1.2.3"]],
    ["\"releases\" as the repository is no release page", `${WEB}/maker/releases/tag/x`, "1.2.3", ["maker/releases/releases/tags/v1.2.3", "maker/releases/releases/tags/1.2.3"]],
    ["owner and repository are percent-encoded", `${WEB}/ma%20ker/en:gine`, "1.2.3", ["ma%2520ker/en%3Agine/releases/tags/v1.2.3", "ma%2520ker/en%3Agine/releases/tags/1.2.3"]],
  ])("%s", async (_n, page, version, asked) => {
    await check(page, version);
    expect(requests.map((r) => r.url)).toEqual(asked.map((p) => `${API}/repos/${p}`));
    expect(requests[0]!.headers).toEqual({ Accept: "application/vnd.github+json", "X-GitHub-Api-Version": "2022-11-28" });
  });

  test.each([
    ["an address that does not parse", "not a url", "1.2.3"],
    ["another host", "https://gh.test.evil/maker/engine/releases/tag/v1", "1.2.3"],
    ["a host that only ends like GitHub's", "https://evil-gh.test/maker/engine", "1.2.3"],
    ["one path segment", `${WEB}/maker`, "1.2.3"],
    ["no version for the latest page", `${WEB}/maker/engine/releases/latest`, undefined],
    ["a blank version for a repository page", `${WEB}/maker/engine`, "  "],
  ])("%s is an invalid release address, asked of nobody", async (_n, page, version) => {
    expect(await check(page, version)).toEqual({ ok: false, reason: "invalid_release_url" });
    expect(requests).toEqual([]);
  });

  test("without a GitHub address configured no page is GitHub's", async () => {
    configureTrustPorts({ deployment: { githubWebBase: "" } });
    expect(await check(`${WEB}/maker/engine/releases/tag/v1.2.3`)).toEqual({ ok: false, reason: "invalid_release_url" });
  });

  test("a version that is only \"v\" gives one tag", async () => {
    await check(`${WEB}/maker/engine`, "v");
    expect(requests.map((r) => r.url)).toEqual([apiUrl("maker", "engine", "v"), apiUrl("maker", "engine", "")]);
  });
});

describe("fetching the release", () => {
  const page = `${WEB}/maker/engine/releases/latest`;
  test.each([
    ["HTTP 404", { status: 404 }],
    ["HTTP 500", { status: 500 }],
    ["a network failure", "network-error"],
    ["a body that is not JSON", "bad-json"],
  ] as [string, Answer][])("a first tag failing with %s moves on to the second", async (_n, first) => {
    answers.set(apiUrl("maker", "engine", "v1.2.3"), first);
    answers.set(apiUrl("maker", "engine", "1.2.3"), { json: release({ tag_name: "1.2.3", html_url: "" }) });
    expect(await check(page, "1.2.3")).toEqual({ ok: true, tag: "1.2.3", releaseUrl: `${WEB}/maker/engine/releases/tag/1.2.3` });
  });

  test("the first tag that answers is used and the second is not asked", async () => {
    answers.set(apiUrl("maker", "engine", "v1.2.3"), { json: release() });
    expect(await check(page, "1.2.3")).toMatchObject({ ok: true, tag: "v1.2.3" });
    expect(requests).toHaveLength(1);
  });

  test("no tag answers: the release could not be fetched", async () => {
    expect(await check(page, "1.2.3")).toEqual({ ok: false, reason: "release_fetch_failed" });
  });

  test("a release that does not answer within 4 seconds fails", async () => {
    vi.useFakeTimers();
    answers.set(apiUrl("maker", "engine", "v1.2.3"), "hang");
    answers.set(apiUrl("maker", "engine", "1.2.3"), "hang");
    let done: unknown = null;
    void check(page, "1.2.3").then((r) => (done = r));
    await vi.advanceTimersByTimeAsync(3_999);
    expect(requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(requests).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(done).toEqual({ ok: false, reason: "release_fetch_failed" });
    expect(vi.getTimerCount()).toBe(0);
  });

  test("a release without a tag name, asked without a version, gives an empty tag; no timer is left behind", async () => {
    vi.useFakeTimers();
    answers.set(apiUrl("maker", "engine", "v1.2.3"), { json: release({ tag_name: undefined }) });
    expect(await check(`${WEB}/maker/engine/releases/tag/v1.2.3`)).toMatchObject({ ok: true, tag: "" });
    expect(vi.getTimerCount()).toBe(0);
  });

  test("without a fetch of its own the ports' fetch is used", async () => {
    answers.set(apiUrl("maker", "engine", "v1.2.3"), { json: release() });
    expect(await checkReleaseHash({ binarySha256: HASH, releaseUrl: `${WEB}/maker/engine/releases/tag/v1.2.3` })).toMatchObject({ ok: true });
    expect(requests).toHaveLength(1);
  });
});

describe("the version rule", () => {
  const page = `${WEB}/maker/engine/releases/tag/the-tag`;
  test.each([
    ["the same version", "v1.2.3", "1.2.3", true],
    ["another letter case and a V", "V1.2.3-RC1", "v1.2.3-rc1", true],
    ["build metadata after a +", "v1.2.3+build.7", "1.2.3", true],
    ["a longer version", "v1.2.34", "1.2.3", false],
    ["a pre-release of the version", "v1.2.3-rc1", "1.2.3", false],
    ["another version", "v1.2.4", "1.2.3", false],
    ["no tag name", undefined, "1.2.3", false],
    ["no version asked: any tag", "anything", undefined, true],
    ["a blank version: any tag", "anything", " ", true],
  ])("%s (tag %j, version %j)", async (_n, tagName, version, ok) => {
    answers.set(apiUrl("maker", "engine", "the-tag"), { json: release({ tag_name: tagName }) });
    const r = await check(page, version);
    expect(r.ok ? "ok" : r.reason).toBe(ok ? "ok" : "release_tag_version_mismatch");
  });
});

describe("where the hash may be published", () => {
  const page = `${WEB}/maker/engine/releases/tag/v1.2.3`;
  const SUMS = "https://objects.gh.test/sums";
  const outcome = async (rel: Record<string, unknown>, binary = HASH) => {
    answers.set(apiUrl("maker", "engine", "v1.2.3"), { json: release(rel) });
    const r = await check(page, undefined, binary);
    return r.ok ? "ok" : r.reason;
  };

  test.each([
    ["in the notes", { body: `Binary: ${HASH}.` }, "ok"],
    ["in the notes in capitals", { body: HASH.toUpperCase() }, "ok"],
    ["inside a longer hex run of the notes", { body: `${HASH}00`, assets: [] }, "hash_not_on_release"],
    ["as an asset's digest", { body: "", assets: [{ name: "engine", digest: `sha256:${HASH.toUpperCase()}` }] }, "ok"],
    ["as a digest of another kind", { body: "", assets: [{ name: "engine", digest: `sha512:${HASH}` }] }, "hash_not_on_release"],
    ["in an asset's name", { body: "", assets: [{ name: `engine-${HASH}.bin` }] }, "ok"],
    ["nowhere", { body: `${OTHER}`, assets: [{ name: "engine", digest: `sha256:${OTHER}` }] }, "hash_not_on_release"],
    ["notes that are not text", { body: [HASH] }, "hash_not_on_release"],
    ["assets that are not a list", { body: "", assets: { name: HASH } }, "hash_not_on_release"],
    ["an asset that is not a record", { body: "", assets: [null, `sha256:${HASH}`] }, "hash_not_on_release"],
  ])("%s: %s", async (_n, rel, want) => {
    expect(await outcome(rel)).toBe(want);
  });

  test("the asked hash is trimmed and read in any letter case; the second of several is found", async () => {
    expect(await outcome({ body: `${OTHER}\n${HASH}` }, ` ${HASH.toUpperCase()} `)).toBe("ok");
  });

  test.each([
    ["in the SHA256SUMS file", { text: `${OTHER}  a\n${HASH}  engine\n` }, "ok"],
    ["not in the SHA256SUMS file", { text: `${OTHER}  a\n` }, "hash_not_on_release"],
    ["a SHA256SUMS file that fails", { status: 500 }, "hash_not_on_release"],
    ["a SHA256SUMS file that cannot be fetched", "network-error", "hash_not_on_release"],
  ] as [string, Answer, string][])("%s: %s", async (_n, sums, want) => {
    answers.set(SUMS, sums);
    expect(await outcome({ body: "", assets: [{ name: "SHA256SUMS", browser_download_url: SUMS }] })).toBe(want);
    expect(requests.map((r) => [r.url, r.headers])).toContainEqual([SUMS, {}]);
  });

  test("only an asset named exactly SHA256SUMS with an address is fetched", async () => {
    answers.set(SUMS, { text: HASH });
    expect(await outcome({ body: "", assets: [{ name: "sha256sums", browser_download_url: SUMS }, { name: "SHA256SUMS.txt", browser_download_url: SUMS }, { name: "SHA256SUMS" }] })).toBe(
      "hash_not_on_release",
    );
    expect(requests.map((r) => r.url)).toEqual([apiUrl("maker", "engine", "v1.2.3")]);
  });

  test("a SHA256SUMS file whose body cannot be read is ignored", async () => {
    const broken = { ok: true, text: async () => Promise.reject(new Error("stream broke")) } as unknown as Response;
    const f = ((url: string, init: RequestInit) => (url === SUMS ? Promise.resolve(broken) : fetchImpl(url, init))) as typeof fetch;
    answers.set(apiUrl("maker", "engine", "v1.2.3"), { json: release({ body: "", assets: [{ name: "SHA256SUMS", browser_download_url: SUMS }] }) });
    expect(await checkReleaseHash({ binarySha256: HASH, releaseUrl: page, fetchImpl: f })).toEqual({ ok: false, reason: "hash_not_on_release" });
  });
});

describe("the release address of a success", () => {
  test.each([
    ["the release's own page", `${WEB}/maker/engine/releases/tag/v1.2.3-page`, `${WEB}/maker/engine/releases/tag/v1.2.3-page`],
    ["its own page, trimmed", ` ${WEB}/x `, `${WEB}/x`],
    ["no page: the tag page of the tag asked for", "", `${WEB}/maker/engine/releases/tag/v1.2.3`],
    ["a page that is not http(s): the tag page", "javascript:alert(1)", `${WEB}/maker/engine/releases/tag/v1.2.3`],
  ])("%s", async (_n, html, want) => {
    answers.set(apiUrl("maker", "engine", "v1.2.3"), { json: release({ html_url: html, tag_name: "v1.2.3+b1" }) });
    expect(await check(`${WEB}/maker/engine/releases/latest`, "1.2.3")).toEqual({ ok: true, tag: "v1.2.3+b1", releaseUrl: want });
  });
});
