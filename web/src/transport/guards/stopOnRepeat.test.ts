import { afterEach, describe, expect, it, vi } from "vitest";
import {
  RepeatWatch,
  SAME_CHAR_RUN,
  SHORT_WORD_RUN,
  SPACED_CHAR_RUN,
  StopOnRepeatDetector,
  backOff,
  findRepetitionCut,
  firstSameCharRun,
  firstShortWordRun,
  firstSpacedCharRun,
} from "./stopOnRepeat";
import { repetitionNotice } from "./notices";
// The marker block after a reply's thinking (as the thinking module writes it).
const THINKING_MARKER_BLOCK = "\n\n<!-- velmora:thinking-end -->\n\n";
import { translate } from "../../i18n/translate";
import { configureTransportPorts } from "../runtimePorts";
import { applyQualityIncidentConfig, currentQualityIncidentAddress, metricsAddresses, setQualityIncidentAddress, qualityIncidentAddress } from "./qualityIncident";
import { logDiagnostic, readDiagnosticsEntries } from "../../diagnostics/diagnosticsLog";

const INTRO = "Intro text here. ";
const rep = (s: string, n: number, sep = "") => Array.from({ length: n }, () => s).join(sep);
const NOTICE_EN = repetitionNotice("en");

afterEach(() => {
  configureTransportPorts({ logDiagnostic });
  localStorage.clear();
  setQualityIncidentAddress(null);
  vi.restoreAllMocks();
});

describe("StopOnRepeatDetector", () => {
  it.each([
    // [label, text, expected cut text or null, pattern]
    ["40 same characters", INTRO + rep("a", 40), "Intro text here.", "same_char"],
    ["39 same characters", INTRO + rep("a", 39), null, undefined],
    ["a short word twelve times", INTRO + rep("the", 12, " "), "Intro text here.", "short_token"],
    ["a short word eleven times", INTRO + rep("the", 11, " "), null, undefined],
    ["the same word in mixed case", INTRO + "The the THE " + rep("tHe", 9, " "), "Intro text here.", "short_token"],
    ["short words before a loop go with it", "Intro text here it is " + rep("a", 40), "Intro text here", "same_char"],
    ["one character spaced twenty times", "Counting now: " + rep("7", 20, " "), "Counting now:", "spaced_char"],
    ["one character spaced nineteen times", "Counting now: " + rep("7", 19, " "), null, undefined],
    ["forty tokens alternating two digits", "Bits follow. " + rep("1 0", 20, " "), "Bits follow.", "low_entropy"],
    ["a third digit in the cycle", "Bits follow. " + rep("1 0 2", 14, " "), null, undefined],
    ["a markdown rule of hyphens", "Section\n\n" + rep("-", 60) + "\n\nNext section.", null, undefined],
    ["a table whose rows repeat", "| a | b |\n|---|---|\n" + rep("| 1 | 2 |\n", 30), null, undefined],
    ["forty copies of one emoji", "Party time " + rep("😀", 40), null, undefined],
    ["forty spaced copies of one emoji", "Party time " + rep("😀", 40, " "), null, undefined],
    ["a text of 19 characters", rep("a", 19), null, undefined],
    ["normal prose", "The quick brown fox jumps over the lazy dog. ".repeat(20), null, undefined],
  ])("%s", (_label, text, cut, pattern) => {
    const r = StopOnRepeatDetector(text, { transport: "ollama", locale: "en" });
    if (cut === null) {
      expect(r).toEqual({ text, stopped: false });
    } else {
      expect(r).toEqual({ text: cut + NOTICE_EN, stopped: true, pattern });
    }
  });

  it("finds a token soup at the end and backs the cut off over short words", () => {
    const soup = rep("ab cd .. -- \\x ef gh", 6, " ");
    const text = "Summary of the result. " + soup;
    const r = StopOnRepeatDetector(text, { transport: "vllm", locale: "en" });
    expect(r.stopped).toBe(true);
    expect(r.pattern).toBe("short_token_soup");
    expect(r.text).toBe("Summary of the result." + NOTICE_EN);
  });

  it("picks the earliest loop; equal positions go to the earlier pattern name", () => {
    // A spaced run and a same-character run later in the text: the spaced run is earlier.
    const text = "Start " + rep("z", 20, " ") + " then " + rep("q", 45);
    expect(findRepetitionCut(text)).toEqual({ position: 6, pattern: "spaced_char" });
    // 'a a a ...' of 40 tokens at the end is both a spaced run and a low-entropy tail at the same place.
    const tie = "Tie case here. " + rep("a", 40, " ");
    expect(findRepetitionCut(tie)?.pattern).toBe("spaced_char");
  });

  it("adds no second notice and writes the caller's language", () => {
    const already = INTRO + NOTICE_EN.trimStart() + " " + rep("b", 41);
    const r = StopOnRepeatDetector(already, { locale: "zh-CN" });
    expect(r.stopped).toBe(true);
    expect(r.text).toBe((INTRO + NOTICE_EN.trimStart()).trimEnd());
    const zh = StopOnRepeatDetector(INTRO + rep("a", 40), { locale: "zh-CN" });
    expect(zh.text).toBe(`Intro text here.\n\n*${translate("zh-CN", "chat.output.repetitionNotice")}*`);
  });

  it("writes its warning into the interface's diagnostics log", () => {
    StopOnRepeatDetector(INTRO + rep("a", 40), { transport: "vrim" });
    expect(readDiagnosticsEntries().map((e) => [e.level, e.message, e.detail])).toEqual([
      ["warn", "stop-on-repeat fired", "pattern=same_char transport=vrim"],
    ]);
  });

  it("logs the stop and reports a quality incident when an address is set", async () => {
    const logs: string[] = [];
    configureTransportPorts({ logDiagnostic: (level, message, detail) => logs.push(`${level}|${message}|${detail}`) });
    const fetchMock = vi.fn().mockResolvedValue(new Response(null, { status: 204 }));
    vi.stubGlobal("fetch", fetchMock);
    applyQualityIncidentConfig({ metricsIngestEnabled: true, metricsIngestUrl: "https://127.0.0.1:9/metrics/query/" });
    StopOnRepeatDetector(INTRO + rep("a", 40), {});
    expect(logs).toEqual(["warn|stop-on-repeat fired|pattern=same_char transport=unknown"]);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe("https://127.0.0.1:9/metrics/quality-incident");
    expect(init).toMatchObject({ method: "POST", keepalive: true, headers: { "Content-Type": "application/json" } });
    expect(JSON.parse(init.body)).toEqual({ incidentType: "stop_on_repeat", transport: "unknown", pattern: "same_char" });
    vi.unstubAllGlobals();
  });
});

describe("RepeatWatch on a growing answer", () => {
  // Pieces that make loops when they come in streaks, and pieces that break them.
  const PIECES = ["a ", "ab ", "AB ", "abc ", "-", "- ", "a", "7 ", "7", " ", "  ", "\n", "x", "(ab ", "1ab ", "word ", "Abc", "..", "\\x ", "😀"];
  function seeded(seed: number): () => number {
    let s = seed >>> 0;
    return () => {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      return s / 2 ** 32;
    };
  }
  function streakyText(next: () => number, streak = 30): string {
    let text = "";
    while (text.length < 700) {
      const piece = PIECES[Math.floor(next() * PIECES.length)]!;
      text += piece.repeat(1 + Math.floor(next() * streak));
    }
    return text;
  }

  it("finds what a search of the whole text finds, at every length, however the text arrives", () => {
    const next = seeded(7);
    let loops = 0;
    for (let round = 0; round < 150; round++) {
      const text = streakyText(next);
      const watch = new RepeatWatch();
      for (let end = 0; end < text.length; ) {
        end = Math.min(text.length, end + 1 + Math.floor(next() * 12));
        const prefix = text.slice(0, end);
        const expected = findRepetitionCut(prefix);
        expect(watch.find(prefix), `round ${round}, ${end} characters`).toEqual(expected);
        if (expected && end === text.length) loops++;
      }
    }
    // The texts do hold loops of every kind, or the comparison would prove little.
    expect(loops).toBeGreaterThan(50);
  });

  it.each([
    ["the kept end cut back at every check", 1],
    ["the kept end cut back past 200 characters", 200],
  ])("finds the same when told what each piece appended, %s", (_label, window) => {
    const next = seeded(11);
    let loops = 0;
    let cutBack = 0;
    for (let round = 0; round < 150; round++) {
      const text = streakyText(next) + streakyText(next);
      const watch = new RepeatWatch(window);
      let end = 0;
      for (let first = true; end < text.length; first = false) {
        const to = Math.min(text.length, end + 1 + Math.floor(next() * 12));
        const prefix = text.slice(0, to);
        const expected = findRepetitionCut(prefix);
        // The first check has nothing before it; now and then a caller does not know what it added.
        const told = first || next() < 0.05 ? undefined : text.slice(end, to);
        expect(watch.find(prefix, told), `round ${round}, ${to} characters`).toEqual(expected);
        end = to;
        if (expected && end === text.length) loops++;
      }
      if ((watch as unknown as { base: number }).base > 0) cutBack++;
    }
    expect(loops).toBeGreaterThan(50);
    // Most texts were checked on their end alone.
    expect(cutBack).toBeGreaterThan(50);
  });

  const SOUP = ["a ", "b ", "ab ", "cd ", "\\x ", ".. ", "xyz "];
  function soupText(next: () => number): string {
    let text = "";
    while (text.length < 300) text += SOUP[Math.floor(next() * SOUP.length)]!;
    return text;
  }

  it.each([
    ["the kept end cut back at every check", 1],
    ["the kept end kept to 4 KiB", 4 * 1024],
  ])("finds in a reply of thinking alone, told what its thinking grew by, what a search of the whole text finds, then in its answer (%s)", (_label, window) => {
    const next = seeded(23);
    let thinkingLoops = 0;
    let endChecks = 0;
    for (let round = 0; round < 150; round++) {
      // Every other thinking ends in a soup of short tokens, which a check of the text's end finds.
      const thinking = round % 2 === 0 ? streakyText(next) : streakyText(next, 3).slice(0, 300) + soupText(next);
      const answer = streakyText(next);
      const watch = new RepeatWatch(window);
      // The first text whole, then what the thinking grew by (now and then not told), then the answer's pieces.
      let end = 0;
      for (let first = true; end < thinking.length; first = false) {
        const to = Math.min(thinking.length, end + 1 + Math.floor(next() * 12));
        const shown = thinking.slice(0, to) + THINKING_MARKER_BLOCK;
        const expected = findRepetitionCut(shown);
        const found = first ? watch.find(shown) : watch.findThinking(thinking.slice(0, to), next() < 0.05 ? undefined : thinking.slice(end, to));
        expect(found, `round ${round}, ${to} characters of thinking`).toEqual(expected);
        if (expected && to === thinking.length) thinkingLoops++;
        // The thinking's end alone would be cut where the whole text is not.
        if (!expected && findRepetitionCut(thinking.slice(0, to))) endChecks++;
        end = to;
      }
      const before = thinking + THINKING_MARKER_BLOCK;
      for (let at = 0, first = true; at < answer.length; first = false) {
        const to = Math.min(answer.length, at + 1 + Math.floor(next() * 12));
        const shown = before + answer.slice(0, to);
        expect(watch.find(shown, first ? undefined : answer.slice(at, to)), `round ${round}, ${to} characters of answer`).toEqual(findRepetitionCut(shown));
        at = to;
      }
    }
    expect(thinkingLoops).toBeGreaterThan(50);
    expect(endChecks).toBeGreaterThan(50);
  });

  it("a long reply told in large pieces keeps a short end: each check copies little more than its piece", () => {
    const watch = new RepeatWatch();
    const piece = "Plain prose of a long answer, with words of every length in it. ".repeat(256);
    let text = "";
    let longest = 0;
    for (let i = 0; i < 64; i++) {
      text += piece;
      expect(watch.find(text, piece)).toBeNull();
      longest = Math.max(longest, (watch as unknown as { tail: string }).tail.length);
    }
    expect(longest).toBeLessThanOrEqual(piece.length + 4 * 1024);
  });

  it("starts over when the text is not the last one grown", () => {
    const watch = new RepeatWatch();
    const loop = "Intro text here. " + rep("a", 40);
    expect(watch.find(loop)?.pattern).toBe("same_char");
    expect(watch.find("Another text entirely, " + "b ".repeat(5))).toBeNull();
    const spaced = "Counting now: " + rep("7", 20, " ");
    expect(watch.find(spaced)).toEqual(findRepetitionCut(spaced));
    expect(watch.find(spaced)?.pattern).toBe("spaced_char");
  });
});

describe("the run searches", () => {
  // What the scans must find: the first match at or after `from` of these patterns whose
  // repeated character is not one of the separators.
  const SEPARATOR_CHARS = "|\uFF5C-\u2014\u2013=_+*#:.$&\\/~`^%\u00B7\u2022[]{}()<>";
  const REFERENCE = {
    spaced: new RegExp(String.raw`(\S)(?:\s+\1){${SPACED_CHAR_RUN - 1},}`, "g"),
    same: new RegExp(String.raw`(\S)\1{${SAME_CHAR_RUN - 1},}`, "g"),
    words: new RegExp(String.raw`\b([A-Za-z]{1,3})(?:\s+\1){${SHORT_WORD_RUN - 1},}\b`, "gi"),
  };
  function reference(re: RegExp, text: string, from: number): number | null {
    re.lastIndex = from;
    for (let m = re.exec(text); m; m = re.exec(text)) {
      if (!SEPARATOR_CHARS.includes(m[1] ?? "")) return m.index;
      if (m[0].length === 0) re.lastIndex++;
    }
    return null;
  }
  const SEARCHES = [
    ["spaced", firstSpacedCharRun, REFERENCE.spaced],
    ["same", firstSameCharRun, REFERENCE.same],
    ["words", firstShortWordRun, REFERENCE.words],
  ] as const;
  const findings = (text: string, from: number) => ({
    spaced: firstSpacedCharRun(text, from),
    same: firstSameCharRun(text, from),
    words: firstShortWordRun(text, from),
  });
  const expectedFindings = (text: string, from: number) => ({
    spaced: reference(REFERENCE.spaced, text, from),
    same: reference(REFERENCE.same, text, from),
    words: reference(REFERENCE.words, text, from),
  });

  it.each([
    // [label, text, from, spaced, same, words]
    ["twenty spaced sevens", "n: " + rep("7", 20, " "), 0, 3, null, null],
    ["nineteen spaced sevens", "n: " + rep("7", 19, " "), 0, null, null, null],
    ["spaced by tabs, new lines and wide spaces", "x" + rep("7", 20, "\t\n\u3000 "), 0, 1, null, null],
    ["a chain that starts inside a word", "a" + rep("b", 20, " "), 0, 1, null, 3],
    ["spaced separators, then spaced letters", rep("-", 25, " ") + " " + rep("q", 20, " "), 0, 50, null, 50],
    ["a spaced chain begun before the search start", rep("k", 25, " "), 10, 10, null, 10],
    ["a spaced chain too short after the search start", rep("k", 25, " "), 12, null, null, 12],
    ["forty of one character", "ok " + rep("z", 40), 0, null, 3, null],
    ["thirty-nine, a break, forty", rep("z", 39) + "y" + rep("z", 40), 0, null, 40, null],
    ["a separator run then a letter run", rep("=", 50) + rep("w", 40), 0, null, 50, null],
    ["forty wide separators", rep("\uFF5C", 40), 0, null, null, null],
    ["forty of one Han character", "好" + rep("哈", 40), 0, null, 1, null],
    ["forty of one emoji: its halves alternate", rep("😀", 40), 0, null, null, null],
    ["forty lone high halves", rep("\uD83D", 40), 0, null, 0, null],
    ["twenty spaced emoji", rep("😀", 20, " "), 0, null, null, null],
    ["twenty spaced high halves", rep("\uD83D", 20, " "), 0, 0, null, null],
    ["twelve words, case aside", "Go: The " + rep("tHE", 11, " "), 0, null, null, 4],
    ["eleven words", "Go: " + rep("the", 11, " "), 0, null, null, null],
    ["twelve four-letter words", "Go: " + rep("that", 12, " "), 0, null, null, null],
    ["the first word glued to a digit", "1ab " + rep("ab", 11, " ") + " ab", 0, null, null, 4],
    ["the twelfth copy runs into a digit", rep("ab", 11, " ") + " ab1", 0, null, null, null],
    ["the twelfth copy ends at a full stop", rep("ab", 11, " ") + " ab.", 0, null, null, 0],
    ["the twelfth copy is a longer word, a thirteenth follows", rep("ab", 11, " ") + " abc ab", 0, null, null, null],
    ["a copy that is a longer word breaks the chain", rep("ab", 6, " ") + " abc " + rep("ab", 6, " "), 0, null, null, null],
    ["twelve words after an opening bracket", "(" + rep("ab", 12, " "), 0, null, null, 1],
    ["twelve words after an underscore", "_" + rep("ab", 12, " "), 0, null, null, null],
    ["words spaced by wide spaces", rep("ab", 12, "\u3000"), 0, null, null, 0],
    ["words in the Han script", rep("我们", 12, " "), 0, null, null, null],
    ["the search starts past the chain's first word", rep("ab", 13, " "), 1, null, null, 3],
  ])("%s", (_label, text, from, spaced, same, words) => {
    expect(findings(text, from)).toEqual({ spaced, same, words });
    expect(expectedFindings(text, from)).toEqual({ spaced, same, words });
  });

  it("treats every code unit as the patterns do, as the repeated character and as the space", () => {
    const mismatches: string[] = [];
    for (let u = 0; u <= 0xffff; u++) {
      const ch = String.fromCharCode(u);
      const texts = [
        rep(ch, SPACED_CHAR_RUN, " "),
        rep("7", SPACED_CHAR_RUN, ch),
        "x" + rep(ch, SAME_CHAR_RUN),
        rep("ab", SHORT_WORD_RUN, ch),
        ch + rep("ab", SHORT_WORD_RUN, " ") + ch,
      ];
      for (const text of texts) {
        for (const [name, scan, re] of SEARCHES) {
          if (scan(text, 0) !== reference(re, text, 0)) mismatches.push(`${name} U+${u.toString(16)}`);
        }
      }
    }
    expect(mismatches).toEqual([]);
  });

  // Streaks of pieces around each pattern's length, in both scripts, with surrogate pairs.
  const STREAK_PIECES = [
    "a ", "ab ", "AB ", "Ab\t", "abc ", "abc", "abcd ", "7 ", "7", "7\u3000", "x", "-", "- ", "\uFF5C", "= ",
    " ", "  ", "\n", "\u00A0", "\u2028", "\uFEFF", "(ab ", "1ab ", "_ab ", "ab1 ", "ab. ",
    "好", "好 ", "哈哈", "我们 ", "。", "😀", "😀 ", "\uD83D", "\uD83D ", "𠀀", "ж ", "é ",
  ];
  const LENGTHS = [SPACED_CHAR_RUN, SAME_CHAR_RUN, SHORT_WORD_RUN, SAME_CHAR_RUN / 2, 3];
  function seeded(seed: number): () => number {
    let s = seed >>> 0;
    return () => {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      return s / 2 ** 32;
    };
  }
  function generated(next: () => number): string {
    let text = "";
    while (text.length < 400) {
      const piece = STREAK_PIECES[Math.floor(next() * STREAK_PIECES.length)]!;
      // Streaks of about each pattern's length, a little under and a little over.
      const around = LENGTHS[Math.floor(next() * LENGTHS.length)]! + Math.floor(next() * 5) - 2;
      text += piece.repeat(Math.max(1, next() < 0.7 ? around : 1 + Math.floor(next() * 6)));
    }
    return text;
  }

  it("finds what the patterns find over generated texts, cut at any piece edge, from any start", () => {
    const next = seeded(2024);
    const found = { spaced: 0, same: 0, words: 0 };
    for (let round = 0; round < 400; round++) {
      const text = generated(next);
      // A streamed piece may end anywhere, inside a run or inside a surrogate pair.
      for (let cut = 1 + Math.floor(next() * 40); cut <= text.length; cut += 1 + Math.floor(next() * 40)) {
        const piece = text.slice(0, cut);
        for (const from of [0, Math.floor(next() * cut), cut - 1 - Math.floor(next() * 60), cut]) {
          const expected = expectedFindings(piece, from);
          expect(findings(piece, from), `round ${round}, ${cut} characters from ${from}`).toEqual(expected);
          for (const key of ["spaced", "same", "words"] as const) if (expected[key] !== null) found[key]++;
        }
      }
    }
    // Every pattern is found often, or the comparison would prove little.
    expect(Math.min(found.spaced, found.same, found.words)).toBeGreaterThan(1000);
  });
});

describe("quality incident address", () => {
  it.each([
    [{ metricsIngestEnabled: true, metricsIngestUrl: "https://m.example/v1/query" }, "https://m.example/v1/quality-incident"],
    [{ metricsIngestEnabled: true, metricsIngestUrl: "https://m.example/ingest/" }, "https://m.example/ingest/quality-incident"],
    [{ metricsIngestEnabled: false, metricsIngestUrl: "https://m.example/v1/query" }, null],
    [{ metricsIngestEnabled: true, metricsIngestUrl: "  " }, null],
    [{ metricsIngestEnabled: "true", metricsIngestUrl: "https://m.example/q" }, null],
    // Metrics travel only over https.
    [{ metricsIngestEnabled: true, metricsIngestUrl: "http://m.example/v1/query" }, null],
    [{ metricsIngestEnabled: true, metricsIngestUrl: "ftp://m.example/v1/query" }, null],
    [{ metricsIngestEnabled: true, metricsIngestUrl: "/api/metrics/query" }, null],
    [{ metricsIngestEnabled: true, metricsIngestUrl: "https://user:pw@m.example/query" }, null],
    // A user name alone, a password alone: refused like both.
    [{ metricsIngestEnabled: true, metricsIngestUrl: "https://user@m.example/query" }, null],
    [{ metricsIngestEnabled: true, metricsIngestUrl: "https://:pw@m.example/query" }, null],
    [{ metricsIngestEnabled: true, metricsIngestUrl: "https://m.example/query//" }, "https://m.example/quality-incident"],
    [{ metricsIngestEnabled: true, metricsIngestUrl: "https://m.example/queryx" }, "https://m.example/queryx/quality-incident"],
    [{ metricsIngestEnabled: true, metricsIngestUrl: 5 }, null],
    [{ metricsIngestEnabled: 1, metricsIngestUrl: "https://m.example/q" }, null],
  ])("%j → %s", (config, expected) => {
    expect(qualityIncidentAddress(config)).toBe(expected);
  });

  it("the four addresses share the root; a set address is held to the same rule", () => {
    expect(metricsAddresses({ metricsIngestEnabled: true, metricsIngestUrl: " https://m.example/v1/query " })).toEqual({
      query: "https://m.example/v1/query",
      skillAttach: "https://m.example/v1/skill-attach",
      agentTeamRun: "https://m.example/v1/agent-team-run",
      qualityIncident: "https://m.example/v1/quality-incident",
    });
    expect(metricsAddresses(null)).toBeNull();
    for (const [given, held] of [
      [" https://m.example/i ", "https://m.example/i"],
      ["https://user@m.example/i", null],
      ["https://:pw@m.example/i", null],
      ["http://m.example/i", null],
      ["", null],
      [null, null],
    ] as const) {
      setQualityIncidentAddress(given);
      expect(currentQualityIncidentAddress()).toBe(held);
    }
  });
});

describe("backOff", () => {
  it.each([
    ["plain end", "Intro text here", 15, 15],
    ["two short words", "Intro text here it is ", 22, 15],
    ["stops at a long word", "hello world", 11, 11],
    ["twelve words at most", "Lead" + rep(" ab", 13) + " ", 44, 7],
    ["word at the very start has no space before it", "it is ", 6, 2],
  ])("%s", (_l, text, pos, expected) => {
    expect(backOff(text, pos)).toBe(expected);
  });
});
