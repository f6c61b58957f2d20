import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { fakeSearchCarrier } from "../test/fakeSearchCarrier";
import { makeDocx, makePdf, pictureRun, runText, TINY_PNG, usePdfjsForNode } from "../test/vaultFixtures";
import { extractLinkedDocument } from "../vault/linkExtraction";
import { detectLinks, fetchMessageLinks, fetchUrlContent, htmlToText, isPublicFetchUrl, linkFileId, urlFetchFailureAlert, urlFetchLogLine } from "./fetchUrl";
import { setGatewayFacts, setSearchHttp } from "./http";

const GATEWAY = "https://gw.velmora.test";
let signedIn = true;
beforeEach(() => {
  signedIn = true;
  setGatewayFacts({ apiBase: () => GATEWAY, accessToken: () => (signedIn ? "tok" : null), hostedActive: () => signedIn, csrfToken: () => null });
});
afterEach(() => {
  setSearchHttp(null);
  setGatewayFacts(null);
});

describe("public-URL rule", () => {
  it.each([
    ["https://example.com/a", false, true],
    ["http://example.com:80/a", false, true],
    ["https://fcc.gov/", false, true],
    ["https://fd.io/docs", false, true],
    ["http://localhost:8080/", true, false],
    ["http://127.0.0.1/", false, false],
    ["http://127.0.0.1/", true, true],
    ["http://10.0.0.1/", false, false],
    ["https://build.internal/", false, false],
    ["http://[::1]/", false, false],
    ["http://[fd00::1]/", false, false],
    ["http://[fe80::1%25eth0]/", false, false],
    ["https://user:pw@example.com/", false, false],
    ["ftp://example.com/", false, false],
    ["https://example.com:8443/", false, false],
    ["not a url", false, false],
  ])("%s (private allowed %s) -> %s", (url, allow, ok) => {
    expect(isPublicFetchUrl(url, allow)).toBe(ok);
  });
});

describe("links the user wrote", () => {
  it("keep the private leave on the local route: a link to the user's own network is fetched", async () => {
    const carrier = fakeSearchCarrier(() => ({ contentType: "text/plain", body: "router notes" }));
    setSearchHttp(carrier);
    const out = await fetchMessageLinks("what does http://192.168.1.10/notes.txt say?", { allowPrivateFetch: true });
    expect(out.urlFetches.map((u) => u.status)).toEqual(["ok"]);
    expect(carrier.seen.map((s) => [s.url, s.allowPrivate])).toEqual([["http://192.168.1.10/notes.txt", true]]);
  });
});

describe("fetchUrlContent", () => {
  it("refused URLs make no request", async () => {
    const carrier = fakeSearchCarrier(() => ({ body: "x" }));
    setSearchHttp(carrier);
    for (const url of ["http://localhost:8080/", "http://10.0.0.1/", "https://a.internal/", "http://[::1]/", "https://user:pw@example.com/"]) {
      expect((await fetchUrlContent(url, { allowPrivateFetch: false })).error).toBe("url_not_allowed");
    }
    expect(carrier.seen).toHaveLength(0);
  });

  it.each([
    ["html", { contentType: "text/html; charset=utf-8", body: "<p>Hi&amp;bye</p><script>x()</script>" }, { plainText: "Hi&bye", contentType: "text/html" }],
    ["octet-stream that is HTML", { contentType: "application/octet-stream", body: "  <html><b>Yo</b></html>" }, { plainText: "Yo" }],
    ["404", { status: 404, body: "nope" }, { error: "http_404" }],
    ["network failure, signed out", new TypeError("could not connect to the server"), { error: "device_blocked" }],
    ["native timeout, signed out", new TypeError("timeout"), { error: "timeout" }],
  ])("%s", async (_n, answer, expected) => {
    signedIn = false;
    setSearchHttp(fakeSearchCarrier(() => answer));
    expect(await fetchUrlContent("https://example.com/page")).toMatchObject(expected);
  });

  it("falls back to the gateway for a public URL when signed in, but never after Stop", async () => {
    const carrier = fakeSearchCarrier((r) => (r.method === "POST" ? { body: JSON.stringify({ ok: true, text: "from gateway", contentType: "text/plain" }) } : new TypeError("timeout")));
    setSearchHttp(carrier);
    expect((await fetchUrlContent("https://example.com/p")).plainText).toBe("from gateway");
    expect(carrier.seen.map((r) => `${r.method} ${r.url}`)).toEqual(["GET https://example.com/p", `POST ${GATEWAY}/api/tools/fetch-url`]);

    carrier.seen.length = 0;
    const stop = new AbortController();
    const hanging = fakeSearchCarrier(() => new Promise(() => {}));
    setSearchHttp(hanging);
    const pending = fetchUrlContent("https://example.com/p", { signal: stop.signal });
    stop.abort();
    await expect(pending).rejects.toThrow(/Abort/);
    expect(hanging.seen.map((r) => r.method)).toEqual(["GET"]);
  });
});

describe("links in a message", () => {
  beforeAll(() => usePdfjsForNode());

  it.each([
    ["see https://a.example/x, and (https://b.example/y).", [], ["https://a.example/x", "https://b.example/y"]],
    ["docs at example.com/guide/start and www.site.org", [], ["https://example.com/guide/start", "https://www.site.org"]],
    ["read report.pdf and notes.md please", [], []],
    ["the file data.example.csv", ["data.example.csv"], []],
    ["https://a.example/report.pdf is attached", ["report.pdf"], []],
    ["mail me at jo@example.com", [], []],
    ["a.example b.example c.example d.example e.example", [], ["https://a.example", "https://b.example", "https://c.example"]],
  ])("%s", (text, attachments, urls) => {
    expect(detectLinks(text, { attachmentFileNames: attachments }).map((l) => l.normalized)).toEqual(urls);
  });

  it("builds the linked-documents block and the failure alert", async () => {
    setSearchHttp(fakeSearchCarrier((r) => (r.url.includes("good") ? { contentType: "text/html", body: "<h1>Good page</h1>" } : { status: 404 })));
    signedIn = false;
    const t = (k: string, v?: Record<string, string | number>) => `${k}${v ? JSON.stringify(v) : ""}`;
    const out = await fetchMessageLinks("compare good.example/a with bad.example/b");
    expect(out.contextMarkdown).toBe(
      [
        "# Linked documents (client fetch)",
        "",
        "## https://good.example/a",
        "",
        "### Extracted text",
        "",
        "Good page",
        "",
        "## https://bad.example/b",
        "",
        "_Fetch/preprocess failed: http_404_",
        "",
        "_Content above was fetched and preprocessed on your device (or via the gateway proxy). Cite the URL when relying on it._",
      ].join("\n"),
    );
    expect(out.urlFetches.map((s) => [s.status, s.error ?? s.charCount])).toEqual([
      ["ok", 9],
      ["failed", "http_404"],
    ]);
    expect(urlFetchFailureAlert(out.urlFetches, t)).toEqual({ title: 'urlFetch.alert.partialFailedTitle{"count":1}', body: "bad.example/b: urlFetch.error.notFound" });
    expect(urlFetchLogLine(out.urlFetches)).toBe("bad.example: http_404");
  });

  it("reads a linked PDF and DOCX with the attachments' document extraction", async () => {
    const pdf = await makePdf(["Quarterly revenue grew by twelve percent in the northern region this year."]);
    const docx = makeDocx(
      [runText("Meeting notes about the launch plan and the budget for next spring."), pictureRun("rId5", "A bar chart", "Sales")],
      [{ rid: "rId5", media: "media/chart.png", bytes: TINY_PNG }],
    );
    setSearchHttp(
      fakeSearchCarrier((r) =>
        r.url.endsWith(".pdf")
          ? { contentType: "application/pdf", bytes: pdf }
          : { contentType: "application/vnd.openxmlformats-officedocument.wordprocessingml.document", bytes: docx },
      ),
    );
    const seen: string[] = [];
    const out = await fetchMessageLinks("how did revenue do? https://a.example/report.pdf and https://b.example/notes.docx", {
      extract: async (input) => {
        seen.push(`${input.fileId} ${input.fileName} ${input.contentType}`);
        return extractLinkedDocument(input);
      },
    });
    expect(seen).toEqual([
      "url-9312c6f9 report.pdf application/pdf",
      "url-b4856d notes.docx application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    ]);
    expect(linkFileId("")).toBe("url-0");
    expect(out.contextMarkdown).toBe(
      [
        "# Linked documents (client fetch)",
        "",
        "## https://a.example/report.pdf",
        "",
        "_source: report.pdf · modality: document · retrieval: text_",
        "",
        "### Relevant excerpts",
        "",
        "Quarterly revenue grew by twelve percent in the northern region this year.",
        "",
        "_warnings: pdf_text_pdfjs_",
        "",
        "## https://b.example/notes.docx",
        "",
        "_source: notes.docx · modality: document · retrieval: text_",
        "",
        "### Vision assets",
        "",
        "- picture 1 · page 1 · #1 · title: Sales · alt: A bar chart · source: docx_embed",
        "",
        "### Relevant excerpts",
        "",
        "Meeting notes about the launch plan and the budget for next spring.",
        "",
        "_warnings: block_docximg-1_low_text_confidence_",
        "",
        "_Content above was fetched and preprocessed on your device (or via the gateway proxy). Cite the URL when relying on it._",
      ].join("\n"),
    );
    expect(out.urlFetches.map((s) => [s.status, s.charCount])).toEqual([
      ["ok", 74],
      ["ok", 67],
    ]);
    // The DOCX's picture is prepared for a vision model, as the picture it embeds.
    expect(out.visionImages).toEqual([{ data: Buffer.from(TINY_PNG).toString("base64"), mime: "image/png" }]);
  });

  it("turns HTML into text", () => {
    expect(htmlToText("<style>a{}</style><!-- c --><p>A&nbsp;&lt;b&gt;\n\n &quot;c&quot; &#39;d&#39;</p>", 100)).toBe("A <b> \"c\" 'd'");
    expect(htmlToText("<p>abcdef</p>", 4)).toBe("abc…");
  });
});
