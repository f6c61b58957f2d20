// Which user texts get no follow-up questions, how the model's answer is read, the questions
// taken from the reply itself and the general ones, each at its edges.
import { describe, expect, it } from "vitest";
import { fallbackFollowUps, followUpRequestMessages, isTrivialUserText, parseFollowUpAnswer } from "./followUps";

describe("a trivial user text", () => {
  it.each([
    // Length: under four characters is trivial.
    ["wha", true],
    ["what", false],
    // Acknowledgements, with any run of closing marks; nothing before or after them.
    ["ok!!", true],
    ["Got it.", true],
    ["go on?!", true],
    ["hmmm", true],
    ["uhhh...", true],
    ["okay then", false],
    ["not ok", false],
    ["more please, with the numbers", false],
    // Greetings as whole words, unless the text also asks something worth looking up.
    ["say hi to the team for me", true],
    ["sushi for dinner tonight", false],
    ["hiking on the weekend", false],
    ["thank you so much!", true],
    ["hello, how to install it?", false],
    ["good morning vs good night", false],
    ["你好，请问你是谁", true],
    ["你好，如何安装这个软件", false],
    ["谢谢你的帮助，最新版本呢", false],
  ])("%j: %s", (text, want) => expect(isTrivialUserText(text)).toBe(want));

  it.each([
    [79, true],
    [80, false],
  ])("a greeting of %i characters is trivial: %s", (length, want) => {
    const text = `thanks ${"a".repeat(length - 7)}`;
    expect(text).toHaveLength(length);
    expect(isTrivialUserText(text)).toBe(want);
  });
});

describe("reading the model's answer", () => {
  it.each([
    ["a fence without a language", '```\n["How does it scale further?"]\n```', ["How does it scale further?"]],
    ["a fence with a dashed language and space after it", '```json-5\n{"questions": ["How does it scale further?"]}\n```  ', ["How does it scale further?"]],
    ["a fence on one line", '```["How does it scale further?"]```', ["How does it scale further?"]],
    ["whitespace inside a question is collapsed", '["  How   does\\nit scale?  "]', ["How does it scale?"]],
    ["five characters are kept, four are not", '["Why?!", "Why?", 7, null]', ["Why?!"]],
    ["at most four", '["Question one?", "Question two?", "Question three?", "Question four?", "Question five?"]', ["Question one?", "Question two?", "Question three?", "Question four?"]],
    ["an object without a questions list, then the first list in the text", '{"q": 1, "list": ["Inside the object?"]}', ["Inside the object?"]],
    ["questions that are not a list", '{"questions": "Is this one?"}', []],
    ["null", "null", []],
    ["the first bracketed list wins", 'See ["First list here?"] and ["Second list here?"]', ["First list here?"]],
    ["a bracketed text that is no JSON", "Pick one [a, b] please", []],
    ["no list at all", "No questions today.", []],
  ])("%s", (_n, answer, want) => expect(parseFollowUpAnswer(answer)).toEqual(want));
});

describe("questions from the reply itself", () => {
  const q140 = `${"w".repeat(139)}?`;
  it.each([
    ["bullets, numbers and spaces around them", "  * Want to see an example?  \n12. Should we compare prices?", ["Want to see an example?", "Should we compare prices?"]],
    ["bold is dropped", "- **Want to see** an example?\n- Should we compare prices?", ["Want to see an example?", "Should we compare prices?"]],
    ["ten characters are enough, nine are not", "Is it big?\nIs it ok?\nCan it go?", ["Is it big?", "Can it go?"]],
    ["140 characters are kept, 141 are not", `${q140}\nw${q140}\nShould we compare prices?`, [q140, "Should we compare prices?"]],
    ["a question with a full stop is left out", "What does e.g. mean here?\nShould we compare prices?\nWant to see an example?", ["Should we compare prices?", "Want to see an example?"]],
    ["a repeated question counts once", "Should we compare prices?\nShould we compare prices?\nWant to see an example?", ["Should we compare prices?", "Want to see an example?"]],
    ["a line with text after its question mark is none", "Should we compare prices? Yes.\nWant to see an example?\nOr a longer example?", ["Want to see an example?", "Or a longer example?"]],
    ["at most four", "Question number one?\nQuestion number two?\nQuestion number three?\nQuestion number four?\nQuestion number five?", ["Question number one?", "Question number two?", "Question number three?", "Question number four?"]],
  ])("%s", (_n, reply, want) => expect(fallbackFollowUps("topic here", reply)).toEqual(want));

  // Every line read one after another, as the questions are defined: the reply's search for
  // question marks must find the same ones.
  const everyLine = (reply: string): string[] => {
    const found: string[] = [];
    for (const line of reply.split("\n")) {
      const m = /^\s*(?:\d+\.\s*|[-*]\s+)?(.+\?)\s*$/.exec(line);
      const q = m ? m[1]!.replace(/\*\*/g, "").trim() : "";
      if (q.length >= 10 && q.length <= 140 && !q.includes(".") && !found.includes(q)) found.push(q);
    }
    return found.slice(0, 4);
  };
  const prose = "The tide follows the moon along every shore. ".repeat(4000);
  it.each([
    ["a question on the first line and one on the last without a line break", "Want to see an example?\nSome prose.\nShould we compare prices?"],
    ["a reply that is one question mark", "?"],
    ["a question mark first", "?\nWant to see an example?\nShould we compare prices?"],
    ["line breaks with carriage returns", "Want to see an example?\r\nShould we compare prices?\r\n"],
    ["two question marks on one line, then a question", "Is it big? Or is it small?\nShould we compare prices?\nWant to see an example?"],
    ["a question mark inside a line before the question", "Why? Because.\nShould we compare prices?\nWant to see an example?"],
    ["only a question mark on a line", "?\n?\nShould we compare prices?\n  ?  \nWant to see an example?"],
    ["repeats before the fourth question", "Question number one?\nQuestion number one?\nQuestion number two?\nQuestion number two?\nQuestion number three?\nQuestion number four?\nQuestion number five?"],
    ["questions far apart in a long reply", `${prose}\nShould we compare prices?\n${prose}\n- Want to see an example?\n${prose}`],
    ["a long reply with one question at its end", `${prose}\n\nShould we compare prices?`],
    ["a wide question mark and a line separator", "Should we compare prices？\nWant to see\u2028 an example?\nOr a longer example?\n"],
    ["a reply ending in a line break after its questions", "Want to see an example?\nShould we compare prices?\n\n"],
  ])("%s: the same questions as reading every line", (_n, reply) => {
    const want = everyLine(reply);
    const got = fallbackFollowUps("topic here", reply);
    if (want.length >= 2) expect(got).toEqual(want);
    else expect(got[0]).toBe("What else should I know about topic here?");
  });

  it("one question of its own is not enough: the general ones come instead", () => {
    expect(fallbackFollowUps("tide tables", "Should we compare prices?")).toEqual([
      "What else should I know about tide tables?",
      "Can you summarize the key takeaways in simpler terms?",
      "What are the limitations or caveats of this answer?",
    ]);
  });
});

describe("the general questions' topic", () => {
  it.each([
    ["en", "12345678", "What else should I know about this?"],
    ["en", "123456789", "What else should I know about 123456789?"],
    ["en", "  many   spaces here  ", "What else should I know about many spaces here?"],
    ["en", `${"x".repeat(80)}`, `What else should I know about ${"x".repeat(72)}?`],
    ["en", "is it so big ? ？ ", "What else should I know about is it so big?"],
    ["zh-CN", "短主题", "关于这个，我还应该了解什么？"],
    ["zh-CN", "一二三四五六七八九", "关于“一二三四五六七八九”，我还应该了解什么？"],
    ["fr", "tide tables", "What else should I know about tide tables?"],
  ])("%s %j", (locale, topic, first) => expect(fallbackFollowUps(topic, "", locale)[0]).toBe(first));

  it("the Chinese general questions", () => {
    expect(fallbackFollowUps("一二三四五六七八九", "", "zh-CN").slice(1)).toEqual(["能用更简单的话总结一下要点吗？", "这个回答有哪些局限或需要注意的地方？"]);
  });
});

describe("the request to the background model", () => {
  it("holds the first 1,200 characters of the message and 4,000 of the reply", () => {
    const [system, user] = followUpRequestMessages(`${"u".repeat(1200)}U`, `${"r".repeat(4000)}R`);
    expect(system!.role).toBe("system");
    expect(system!.content).toContain('{"questions": string[]}. Provide 2–4 short');
    expect(user).toEqual({ role: "user", content: `User message:\n${"u".repeat(1200)}\n\nAssistant reply:\n${"r".repeat(4000)}\n\nFollow-up questions JSON:` });
  });
});
