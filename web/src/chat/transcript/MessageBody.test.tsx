import { describe, expect, test, vi } from "vitest";
import { act, fireEvent, render } from "@testing-library/react";
import type { ReactElement } from "react";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { MessageBody } from "./MessageBody";
import { MarkdownEnvContext } from "./markdown/env";
import { THINKING_MARKER_BLOCK } from "../../models/thinking";
import { writeAssistantMeta } from "../store/messageMeta";

function show(content: string, role: "user" | "assistant" = "assistant", openLink = vi.fn()) {
  const ui: ReactElement = (
    <LocaleProvider>
      <MarkdownEnvContext.Provider value={{ catalog: null, openLink, writeClipboard: async () => undefined }}>
        <MessageBody message={{ role, content }} />
      </MarkdownEnvContext.Provider>
    </LocaleProvider>
  );
  const r = render(ui);
  return { ...r, openLink, root: r.container };
}

describe("message content cannot run script or leave the web", () => {
  test.each([
    ["script tag", "hi <script>window.__pwned = 1</script> there"],
    ["img onerror", 'x <img src="https://a.test/i.png" onerror="window.__pwned = 1"> y'],
    ["svg onload", '<svg onload="window.__pwned=1"><circle r="4"/></svg>'],
    ["iframe", '<iframe src="https://evil.test/"></iframe>'],
    ["style attribute overlay", '<div style="position:fixed;inset:0">cover</div>'],
    ["event handler on a link", '<a href="https://a.test/" onclick="window.__pwned=1">a</a>'],
  ])("%s", (_name, content) => {
    const { root } = show(content);
    expect(root.querySelector("script, iframe, svg")).toBeNull();
    const attrs = [...root.querySelectorAll("*")].flatMap((el) => [...el.attributes].map((a) => a.name));
    expect(attrs.filter((a) => a.startsWith("on"))).toEqual([]);
    expect(root.querySelector("[style*='fixed']")).toBeNull();
    expect((window as { __pwned?: unknown }).__pwned).toBeUndefined();
  });

  test.each([
    ["markdown javascript link", "[click](javascript:alert(1))"],
    ["html javascript link", '<a href="javascript:alert(1)">click</a>'],
    ["data link", "[click](data:text/html,<b>x</b>)"],
    ["mail link", "[click](mailto:a@b.test)"],
    ["relative link", "[click](/settings)"],
    ["entity-obfuscated javascript", '<a href="jav&#x61;script:alert(1)">click</a>'],
  ])("%s is shown as text, not a link", (_name, content) => {
    const { root, getByText, openLink } = show(content);
    expect(root.querySelector("a")).toBeNull();
    fireEvent.click(getByText("click"));
    expect(openLink).not.toHaveBeenCalled();
  });

  // KaTeX's output is added after the markup sanitizer, so its own "trust" switch is what keeps
  // a formula from carrying styles, classes, ids, links or pictures.
  test.each([
    ["\\htmlStyle", "$\\htmlStyle{position:fixed;inset:0;background:red}{cover}$"],
    ["\\htmlClass", "$\\htmlClass{pwned}{x}$"],
    ["\\htmlId and \\htmlData", "$\\htmlId{pwned}{x} \\htmlData{pwned=1}{y}$"],
    ["\\href to javascript", "$\\href{javascript:window.__pwned=1}{click}$"],
    ["\\href to the web", "$\\href{https://evil.example.test/}{click}$"],
    ["\\url", "$\\url{https://evil.example.test/}$"],
    ["\\includegraphics", "$\\includegraphics[height=1em]{https://evil.example.test/x.png}$"],
  ])("math with %s renders inert", (_name, content) => {
    const { root, openLink } = show(content);
    expect(root.querySelector(".katex")).not.toBeNull();
    expect(root.querySelector("a, img, .md-link-inert, [style*='fixed'], .pwned, #pwned, [data-pwned]")).toBeNull();
    fireEvent.click(root.querySelector(".katex")!);
    expect(openLink).not.toHaveBeenCalled();
  });

  test("a web picture waits for a click, then loads without a referrer; a picture from elsewhere shows its alt text", () => {
    const { root } = show(
      "![chart](https://img.example.test/c.png?data=secret) ![local](file:///etc/passwd) ![raw](data:image/png;base64,AAAA)\n\n" +
        '<img src="https://beacon.example.test/b.gif"> <picture><source srcset="https://pic.example.test/a.webp"><img src="https://pic.example.test/a.png"></picture>',
    );
    // Nothing from the web is asked for while the message shows: no picture, no source.
    expect(root.querySelectorAll("img, source, [srcset]")).toHaveLength(0);
    const placeholders = [...root.querySelectorAll<HTMLButtonElement>("button.md-img-remote")];
    expect(placeholders.map((b) => b.textContent)).toEqual([
      "Image from img.example.test: click to load",
      "Image from beacon.example.test: click to load",
      "Image from pic.example.test: click to load",
    ]);
    expect([...root.querySelectorAll(".md-img-alt")].map((e) => e.textContent)).toEqual(["local", "raw"]);
    // One click loads every web picture of this message, each without a referrer.
    fireEvent.click(placeholders[1]!);
    const imgs = [...root.querySelectorAll("img")];
    expect(imgs.map((i) => [i.getAttribute("src"), i.getAttribute("referrerpolicy")])).toEqual([
      ["https://img.example.test/c.png?data=secret", "no-referrer"],
      ["https://beacon.example.test/b.gif", "no-referrer"],
      ["https://pic.example.test/a.png", "no-referrer"],
    ]);
    expect(root.querySelectorAll("source, [srcset], button.md-img-remote")).toHaveLength(0);
  });

  test("loading the pictures of one message leaves the next message's held back", () => {
    const ui: ReactElement = (
      <LocaleProvider>
        <MarkdownEnvContext.Provider value={{ catalog: null, openLink: vi.fn(), writeClipboard: async () => undefined }}>
          <MessageBody message={{ role: "assistant", content: "![a](https://one.example.test/a.png)" }} />
          <MessageBody message={{ role: "assistant", content: "![b](https://two.example.test/b.png)" }} />
        </MarkdownEnvContext.Provider>
      </LocaleProvider>
    );
    const { container } = render(ui);
    fireEvent.click(container.querySelector("button.md-img-remote")!);
    expect([...container.querySelectorAll("img")].map((i) => i.getAttribute("src"))).toEqual(["https://one.example.test/a.png"]);
    expect([...container.querySelectorAll("button.md-img-remote")].map((b) => b.textContent)).toEqual([
      "Image from two.example.test: click to load",
    ]);
  });

  test("an http(s) link opens through the link opener and not in the web view", () => {
    const { root, openLink } = show("see [the docs](https://docs.example.test/a?b=1) and https://bare.example.test/x");
    const links = [...root.querySelectorAll("a")];
    expect(links.map((a) => a.getAttribute("href"))).toEqual(["https://docs.example.test/a?b=1", "https://bare.example.test/x"]);
    for (const a of links) {
      expect(a.getAttribute("target")).toBe("_blank");
      expect(a.getAttribute("rel")).toContain("noreferrer");
    }
    const ev = new MouseEvent("click", { bubbles: true, cancelable: true });
    links[0]!.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
    expect(openLink).toHaveBeenCalledWith("https://docs.example.test/a?b=1");
  });
});

describe("markdown rendering", () => {
  test("a GitHub table, strikethrough and a task list", () => {
    const { root } = show("| Model | Size |\n|---|--:|\n| a | 7B |\n| b | 70B |\n\n~~old~~ new\n\n- [x] done\n- [ ] todo");
    const rows = [...root.querySelectorAll("table tr")].map((tr) => [...tr.children].map((c) => c.textContent));
    expect(rows).toEqual([["Model", "Size"], ["a", "7B"], ["b", "70B"]]);
    expect(root.querySelector("del")?.textContent).toBe("old");
    const boxes = [...root.querySelectorAll<HTMLInputElement>("input[type=checkbox]")];
    expect(boxes.map((b) => b.checked)).toEqual([true, false]);
    expect(boxes.every((b) => b.disabled)).toBe(true);
  });

  test("inline and display math are typeset by KaTeX; a bad formula shows in place", () => {
    const { root } = show("Area $\\pi r^2$ here.\n\n$$\n\\frac{a}{b}\n$$\n\nBad $\\frac{a$ stays.");
    const inline = root.querySelectorAll(".katex");
    expect(inline.length).toBeGreaterThanOrEqual(2);
    expect(root.querySelector(".katex-display .mfrac")).not.toBeNull();
    expect(root.textContent).toContain("Area");
    expect(root.textContent).toContain("stays.");
  });

  test.each([
    ["a \\text span with words and a number is plain text", "It has $\\text{about 5 items}$ now.", "It has about 5 items now.", 0],
    ["a superscript stays math", "Then $x^2$ grows.", null, 1],
    ["math holding no command at all is plain text", "Pick $A or B$ today.", "Pick A or B today.", 0],
    ["display math holding no command is plain text", "Steps:\n\n$$\nmix then bake\n$$", "Steps:mix then bake", 0],
    ["math holding a command stays math", "Then $a \\to b$ holds.", null, 1],
    ["an arrow between words outside math", "input \\rightarrow output", "input → output", 0],
    ["symbols keep their longest names", "a \\leq b, c \\le d, e \\leftrightarrow f, g \\to h", "a ≤ b, c ≤ d, e ↔ f, g → h", 0],
  ])("%s", (_name, content, text, katexCount) => {
    const { root } = show(content);
    if (text !== null) expect(root.textContent).toBe(text);
    expect(root.querySelectorAll(".katex").length).toBe(katexCount);
  });

  test("code is kept exactly and gets a copy button that drops one trailing line break", async () => {
    const write = vi.fn(async () => undefined);
    const r = render(
      <LocaleProvider>
        <MarkdownEnvContext.Provider value={{ catalog: null, openLink: vi.fn(), writeClipboard: write }}>
          <MessageBody message={{ role: "assistant", content: "```ts\nconst a = $x$ \\rightarrow 1;\n<script>x</script>\n```\n\nuse `\\to` here" }} />
        </MarkdownEnvContext.Provider>
      </LocaleProvider>,
    );
    const code = r.container.querySelector("pre code")!;
    expect(code.textContent).toBe("const a = $x$ \\rightarrow 1;\n<script>x</script>\n");
    // The block names its language above the code.
    expect(r.container.querySelector(".md-code-block .md-code-language")?.textContent).toBe("ts");
    expect(r.container.querySelector(":not(pre) > code")?.textContent).toBe("\\to");
    await act(async () => {
      fireEvent.click(r.getByRole("button", { name: "Copy code block" }));
    });
    expect(write).toHaveBeenCalledWith("const a = $x$ \\rightarrow 1;\n<script>x</script>");
    expect(r.getByRole("button", { name: "Copy code block" }).textContent).toBe("✓");
  });

  test("bold next to CJK brackets works and leaves no zero-width space", () => {
    const { root } = show("这是**「重点」**内容");
    expect(root.querySelector("strong")?.textContent).toBe("「重点」");
    expect(root.textContent).not.toContain("\u200B");
  });
});

describe("thinking and sources", () => {
  test("thinking folds away without citation links and the answer follows", () => {
    const content = writeAssistantMeta(`I recall [1] says so.${THINKING_MARKER_BLOCK}The answer is **42** [1].`, {
      sourceCatalog: [{ title: "Guide", url: "https://guide.test/", index: 1 }],
    });
    const { root } = show(content);
    const details = root.querySelector("details.msg-thinking")!;
    expect(details.hasAttribute("open")).toBe(false);
    expect(details.querySelector("summary")?.textContent).toBe("Thinking");
    expect(details.querySelector(".md-cite")).toBeNull();
    expect(details.textContent).toContain("I recall [1] says so.");
    const answer = root.querySelector(":scope > .md-body")!;
    expect(answer.querySelector("strong")?.textContent).toBe("42");
    expect(answer.querySelector(".md-cite-button")?.textContent).toBe("1");
  });

  test("a reply of thinking only renders no answer block", () => {
    const { root } = show(`just thinking${THINKING_MARKER_BLOCK}`);
    expect(root.querySelector("details.msg-thinking")).not.toBeNull();
    expect(root.querySelectorAll(".md-body").length).toBe(1);
  });

  const catalog = [
    { title: "One", url: "https://one.test/", index: 1 },
    { title: "Two", url: "https://two.test/", index: 2 },
    { title: "Three", url: "javascript:alert(1)", index: 3 },
  ];
  test.each([
    ["one of three cited", "Claim [2].", "3 sources provided · 1 cited in reply"],
    ["all cited", "A [1] B [2] C [3].", "3 sources provided"],
    ["none cited", "No markers.", "3 sources provided"],
  ])("sources line: %s", (_name, answer, line) => {
    const { root } = show(writeAssistantMeta(answer, { sourceCatalog: catalog }));
    expect(root.querySelector(".msg-sources summary")?.textContent).toBe(line);
    const items = [...root.querySelectorAll(".msg-sources li")];
    expect(items.map((li) => li.querySelector("a")?.getAttribute("href") ?? null)).toEqual(["https://one.test/", "https://two.test/", null]);
  });

  test("one source reads singular; a marker outside the catalog stays plain text", () => {
    // Stored by hand: storing through the meta writer would already drop the unknown marker.
    const trailer = JSON.stringify({ sourceCatalog: [{ title: "Only", url: "https://only.test/", index: 1 }], sourcesProvidedCount: 1 });
    const { root } = show(`Fact [1] and [4].\n\n<!-- velmora-meta: ${trailer} -->\n`);
    expect(root.querySelector(".msg-sources summary")?.textContent).toBe("1 source provided");
    expect(root.querySelectorAll(".md-cite-button").length).toBe(1);
    expect(root.textContent).toContain("[4]");
  });

  test("a citation opens its sources above it and closes on Escape", () => {
    const openLink = vi.fn();
    const { root, getByRole, queryByRole } = show(writeAssistantMeta("Both [1, 2].", { sourceCatalog: catalog }), "assistant", openLink);
    const button = root.querySelector<HTMLButtonElement>(".md-cite-button")!;
    expect(button.textContent).toBe("1·2");
    fireEvent.click(button);
    const pop = getByRole("dialog");
    expect([...pop.querySelectorAll("a")].map((a) => a.textContent)).toEqual(["One", "Two"]);
    fireEvent.click(pop.querySelector("a")!);
    expect(openLink).toHaveBeenCalledWith("https://one.test/");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(queryByRole("dialog")).toBeNull();
  });

  test("sources listed in the text are used when the reply has no trailer", () => {
    const { root } = show("Claim [2].\n\n### Web sources\n[1] First — https://first.test/\n[2] Second — https://second.test/\n");
    expect(root.querySelector(".msg-sources summary")?.textContent).toBe("2 sources provided · 1 cited in reply");
    expect(root.textContent).not.toContain("### Web sources");
  });
});

describe("user messages", () => {
  test("address chips, attachments and text without the trailer", () => {
    const content =
      'Read https://a.test/x\nreport.pdf\n\n<!-- velmora-user-meta: {"attachments":[{"fileId":"f1","fileName":"report.pdf"}],"urlFetches":[' +
      '{"url":"https://a.test/x","displayUrl":"a.test/x","status":"ok","charCount":1200},' +
      '{"url":"https://b.test/","status":"failed","error":"http_503"},' +
      '{"url":"https://c.test/","status":"pending"}]} -->\n';
    const { root } = show(content, "user");
    const chips = [...root.querySelectorAll(".url-chip")].map((c) => [c.className.split(" ")[1], c.getAttribute("title")]);
    expect(chips).toEqual([
      ["url-chip-ok", "a.test/x — fetched · 1200 chars"],
      ["url-chip-failed", "https://b.test/ — failed · HTTP error 503"],
      ["url-chip-neutral", "https://c.test/ — fetching…"],
    ]);
    expect(root.querySelector(".attachment-chip")?.textContent).toBe("report.pdf");
    expect(root.querySelector(".md-body")?.textContent).toBe("Read https://a.test/x");
    expect(root.textContent).not.toContain("velmora-user-meta");
  });
});
