import { describe, expect, it } from "vitest";
import { attachSources, parseAssistantMeta, parseUserMeta, userBodyForDisplay, writeAssistantMeta, writeUserMeta } from "./messageMeta";

const trailerOf = (text: string) => /<!-- velmora-meta: (.*) -->\n$/.exec(text)?.[1];

describe("assistant trailer", () => {
  it("appends exactly one trailer and keeps existing members on an empty update", () => {
    const once = writeAssistantMeta("The answer.", { followUpQuestions: ["  Why?  ", "How?"] });
    expect(once).toBe('The answer.\n\n<!-- velmora-meta: {"followUpQuestions":["Why?","How?"]} -->\n');
    expect(parseAssistantMeta(once)).toEqual({ body: "The answer.", meta: { followUpQuestions: ["Why?", "How?"] } });
    const again = writeAssistantMeta(once, {});
    expect(again).toBe(once);
    expect(again.match(/velmora-meta/g)).toHaveLength(1);
  });

  it("writes members in table order and merges updates with the stored ones", () => {
    let text = writeAssistantMeta("Answer [1] and [2].", {
      sourceCatalog: [{ title: "A", url: "https://a.test", index: 1 }],
      truncationReason: "timeout",
      outputTruncated: true,
    });
    text = writeAssistantMeta(text, { continuedFromChatId: "  chat-1 ", followUpQuestions: ["Next?"] });
    const json = JSON.parse(trailerOf(text)!);
    expect(Object.keys(json)).toEqual([
      "sourceCatalog",
      "sourcesProvidedCount",
      "followUpQuestions",
      "outputTruncated",
      "truncationReason",
      "continuedFromChatId",
    ]);
    expect(json.continuedFromChatId).toBe("chat-1");
    // The unknown citation [2] went away when the catalog was applied.
    expect(parseAssistantMeta(text).body).toBe("Answer [1] and.");
  });

  it("reads members by their rules and drops wrong types one by one", () => {
    const raw =
      "Body\n\n<!-- velmora-meta: " +
      JSON.stringify({
        sources: [{ title: "B", url: "https://b", index: 2 }, { title: "A", url: "https://a", index: 1 }, { title: 3, url: "x" }],
        followUpQuestions: ["", " q1 ", 5, "q2", "q3", "q4", "q5", "q6", "q7"],
        guardBlock: { phase: "other" },
        outputTruncated: "yes",
        truncationReason: "crash",
        imageEditResult: { sourceFileId: "s", derivedFileId: "d", derivedFileName: "n.png" },
        agentTeamDetail: { runtime: "hosted", workers: [{ id: "w", role: "r", ok: true }, { id: "w2", role: "r", ok: false, brief: "b" }] },
      }) +
      " -->  \n";
    const { body, meta } = parseAssistantMeta(raw);
    expect(body).toBe("Body");
    expect(meta).toEqual({
      sourceCatalog: [{ title: "A", url: "https://a", index: 1 }, { title: "B", url: "https://b", index: 2 }],
      sourcesProvidedCount: 2,
      followUpQuestions: ["q1", "q2", "q3", "q4", "q5", "q6"],
      imageEditResult: { sourceFileId: "s", derivedFileId: "d", derivedFileName: "n.png", recipeVersion: 1, stepsCompleted: 0, stepsFailed: 0 },
      agentTeamDetail: { runtime: "hosted", synthesisBrief: "", workers: [{ id: "w2", role: "r", ok: false, brief: "b" }] },
    });
  });

  it("cuts a trailer with broken JSON so that it never shows", () => {
    expect(parseAssistantMeta("Visible\n\n<!-- velmora-meta: {not json} -->\n")).toEqual({ body: "Visible", meta: {} });
  });

  it("drops a bold Sources section with reference lines when the reply is stored", () => {
    const reply = "Paris is the capital [1].\n\n**Sources**\n[1] Paris — https://en.example/paris\n[2] France — https://en.example/france";
    const stored = writeAssistantMeta(reply, { sourceCatalog: [{ title: "Paris", url: "https://en.example/paris", index: 1 }] });
    expect(parseAssistantMeta(stored).body).toBe("Paris is the capital [1].");
  });

  it("a Web sources list the body loses becomes the catalog, keeping its citations", () => {
    const reply = "Alpha [1]; beta [3].\n\n### Web sources\n[1] Alpha — https://a.example/1\n[3] Beta — https://b.example/1\n";
    const stored = parseAssistantMeta(writeAssistantMeta(reply, { followUpQuestions: ["More?"] }));
    expect(stored.body).toBe("Alpha [1]; beta [3].");
    expect(stored.meta.sourceCatalog).toEqual([
      { index: 1, title: "Alpha", url: "https://a.example/1" },
      { index: 3, title: "Beta", url: "https://b.example/1" },
    ]);
  });

  it("attachSources normalises the records into the catalog", () => {
    const text = attachSources("See [1].", [
      { url: " https://x.test ", title: "" , refIndex: 1 },
      { url: "https://x.test", title: "dup", refIndex: 2 },
      { url: "  " },
    ]);
    expect(parseAssistantMeta(text).meta).toEqual({
      sourceCatalog: [{ index: 1, title: "https://x.test", url: "https://x.test" }],
      sourcesProvidedCount: 1,
    });
    expect(attachSources("Same.", [])).toBe("Same.");
  });
});

describe("user trailer", () => {
  it("round-trips attachments and URL fetches; an unknown status reads as failed", () => {
    const text = writeUserMeta("Look at this\nreport.pdf\n\nThanks", {
      attachments: [
        { fileId: "f1", fileName: "Report.PDF", textQuality: "good", modality: "text", extra: 1 },
        { fileId: "", fileName: "skipped" },
      ],
      urlFetches: [{ url: "https://u.test", status: "done", charCount: 12 }],
    });
    const { body, meta } = parseUserMeta(text);
    expect(body).toBe("Look at this\nreport.pdf\n\nThanks");
    expect(meta).toEqual({
      attachments: [{ fileId: "f1", fileName: "Report.PDF", textQuality: "good", modality: "text" }],
      urlFetches: [{ url: "https://u.test", status: "failed", charCount: 12 }],
    });
    expect(userBodyForDisplay(text)).toBe("Look at this\n\nThanks");
  });

  it("writes the body alone when nothing remains and replaces an old trailer", () => {
    const withMeta = writeUserMeta("Hi", { urlFetches: [{ url: "https://a", status: "ok" }] });
    expect(writeUserMeta(withMeta, {})).toBe("Hi");
  });
});

describe("a text that quotes a trailer's opening", () => {
  const questions = { followUpQuestions: ["Why so?"] };
  it.each([
    ["the opening alone", "The reply's trailer starts with <!-- velmora-meta: { and ends the reply.\n\nMore after it."],
    ["a whole comment of the name", 'Written as <!-- velmora-meta: {"followUpQuestions":["Old?"]} --> at the end.\n\nMore after it.'],
    ["the opening in a code block", "```html\n<!-- velmora-meta: {\n```\n\nMore after it."],
  ])("%s: its body stays whole through the trailer's writes and reads", (_n, reply) => {
    const once = writeAssistantMeta(reply, questions);
    expect(parseAssistantMeta(once)).toEqual({ body: reply, meta: questions });
    // Written again (a stop mark after the questions), the body is still all of it.
    const twice = writeAssistantMeta(once, { outputTruncated: true, truncationReason: "length" });
    expect(parseAssistantMeta(twice)).toEqual({ body: reply, meta: { ...questions, outputTruncated: true, truncationReason: "length" } });
  });

  it("a user message that quotes its trailer's opening keeps its body and meta", () => {
    const text = "How is <!-- velmora-user-meta: { read?\n\nThanks";
    const meta = { urlFetches: [{ url: "https://u.test", status: "ok" as const }] };
    const written = writeUserMeta(text, meta);
    expect(parseUserMeta(written)).toEqual({ body: text, meta });
    expect(parseUserMeta(writeUserMeta(written, meta))).toEqual({ body: text, meta });
  });

  it("a trailer whose questions quote the opening is read as before", () => {
    const quoting = { followUpQuestions: ["What is <!-- velmora-meta: { for?"] };
    const text = writeAssistantMeta("The answer.", quoting);
    expect(parseAssistantMeta(text)).toEqual({ body: "The answer.", meta: quoting });
  });
});
