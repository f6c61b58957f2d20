// A reply's trailer written in slices that let the page run is the trailer written in one go,
// byte for byte: replies with citations and a catalog, without one, guarded, with a trailer of
// their own, with a sources list; and replies marked cut off.
import { describe, expect, it } from "vitest";
import { writeAssistantMeta, writeAssistantMetaInSlices, type AssistantMetaUpdate } from "./messageMeta";
import { markTruncated, markTruncatedInSlices } from "../pipeline/replyCompleteness";

const TRAILERS: Array<[string, string, AssistantMetaUpdate, string]> = [
  ["with citations","Tides follow the moon [1, 3] and the sun [2].  Both pull  .\n\n```\nx = a[1]\n```\n",{"sourceCatalog":[{"title":"One","url":"https://1.test","index":1},{"title":"Two","url":"https://2.test","index":2}],"sourcesProvidedCount":2},"Tides follow the moon [1] and the sun [2]. Both pull.\n\n```\nx = a[1]\n```\n\n<!-- velmora-meta: {\"sourceCatalog\":[{\"title\":\"One\",\"url\":\"https://1.test\",\"index\":1},{\"title\":\"Two\",\"url\":\"https://2.test\",\"index\":2}],\"sourcesProvidedCount\":2} -->\n"],
  ["without citations","Tides follow the moon [4].\n\n\n\nSee `a[1]` too.   ",{"followUpQuestions":[" Why twice? ",""]},"Tides follow the moon.\n\nSee `a[1]` too.\n\n<!-- velmora-meta: {\"followUpQuestions\":[\"Why twice?\"]} -->\n"],
  ["guarded","**Blocked** — the model output did not pass [1].",{"guardBlock":{"phase":"stream","riskLevel":"high","categories":["x"],"backdown":["regenerate"]}},"**Blocked** — the model output did not pass.\n\n<!-- velmora-meta: {\"guardBlock\":{\"phase\":\"stream\",\"riskLevel\":\"high\",\"categories\":[\"x\"],\"backdown\":[\"regenerate\"]}} -->\n"],
  ["continued, trailer kept","Part two [2].\n\n<!-- velmora-meta: {\"sourceCatalog\":[{\"title\":\"Two\",\"url\":\"https://2.test\",\"index\":2}],\"followUpQuestions\":[\"More?\"]} -->\n",{"continuedFromChatId":"c1","continuedFromTitle":"Tides"},"Part two [2].\n\n<!-- velmora-meta: {\"sourceCatalog\":[{\"title\":\"Two\",\"url\":\"https://2.test\",\"index\":2}],\"sourcesProvidedCount\":1,\"followUpQuestions\":[\"More?\"],\"continuedFromChatId\":\"c1\",\"continuedFromTitle\":\"Tides\"} -->\n"],
  ["a Web sources list","Fact [1].\n\n### Web sources\n[1] One — https://1.test\n",{"followUpQuestions":["Next?"]},"Fact [1].\n\n<!-- velmora-meta: {\"sourceCatalog\":[{\"index\":1,\"title\":\"One\",\"url\":\"https://1.test\"}],\"sourcesProvidedCount\":1,\"followUpQuestions\":[\"Next?\"]} -->\n"],
];

const CUT: Array<[string, string]> = [
  ["The tide rises and","The tide rises and\n\n<!-- velmora-meta: {\"outputTruncated\":true,\"truncationReason\":\"length\"} -->\n"],
  ["```\nunclosed [1]","```\nunclosed [1]\n\n<!-- velmora-meta: {\"outputTruncated\":true,\"truncationReason\":\"length\"} -->\n"],
  ["Cut here *in the middle","Cut here *in the middle\n\n<!-- velmora-meta: {\"outputTruncated\":true,\"truncationReason\":\"length\"} -->\n"],
];

describe("a reply's trailer written in slices", () => {
  it.each(TRAILERS)("%s: the stored bytes", async (_name, text, update, stored) => {
    expect(writeAssistantMeta(text, update)).toBe(stored);
    expect(await writeAssistantMetaInSlices(text, update)).toBe(stored);
  });

  it.each(CUT)("a cut reply %j is marked truncated the same way", async (text, stored) => {
    expect(markTruncated(text)).toBe(stored);
    expect(await markTruncatedInSlices(text)).toBe(stored);
    expect(await markTruncatedInSlices(stored)).toBe(stored);
  });

  it("a long reply's body is cleaned in several tasks, to the same bytes", async () => {
    const section = "Tides follow the moon [1]  and the sun [7].\n\n```\nx = a[1]   \n```\n\n";
    const text = section.repeat(20_000);
    const want = writeAssistantMeta(text, { followUpQuestions: ["Why?"] });
    let ticks = 0;
    const timer = setInterval(() => ticks++, 0);
    try {
      expect(await writeAssistantMetaInSlices(text, { followUpQuestions: ["Why?"] })).toBe(want);
    } finally {
      clearInterval(timer);
    }
    expect(ticks).toBeGreaterThan(1);
  });
});
