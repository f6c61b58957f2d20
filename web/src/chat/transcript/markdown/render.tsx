// Markdown rendering of message text, block by block. The processor and its plugins (see
// plugins.ts) are the markdown pipeline, loaded on first use (loadPipeline.ts): until it has
// come, text shows as written.
import { memo, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { flushSync } from "react-dom";
import type { Components } from "react-markdown";
import type { Element, ElementContent } from "hast";
import { CITE_LINK_PREFIX, citationLinkNumbers, sourcesForNumbers } from "../../../search/citations";
import { isExternalHttpUrl } from "../../../bridge/externalLinks";
import { clock } from "../../../timing/tasks";
import { prepareMarkdown } from "./prepare";
import { groupBlock, groupBlocks, guessHeight, IncrementalBlocks, sourceExtends, sourcePrefix, sourceSlice, type BlockGroup, type BlockView, type TextSource } from "./incremental";
import { CodeBlock } from "./CodeBlock";
import { CitationButton } from "./CitationButton";
import { MarkdownEnvContext, nearScreen } from "./env";
import { RemoteImage } from "./remoteImages";
import { heavyParts, useHeavyParts } from "./heavy";
import { markdownPipeline, useMarkdownPipeline, type MarkdownPipeline } from "./loadPipeline";
import type { RehypePlugins } from "./plugins";

function textOf(node: Element | ElementContent | undefined): string {
  if (!node) return "";
  if (node.type === "text") return node.value;
  if ("children" in node) return node.children.map((c) => textOf(c as ElementContent)).join("");
  return "";
}

function Link({ href, children }: { href?: string; children?: ReactNode }) {
  const env = useContext(MarkdownEnvContext);
  const target = href ?? "";
  if (target.startsWith(CITE_LINK_PREFIX)) {
    const numbers = citationLinkNumbers(target) ?? [];
    const sources = env.catalog ? sourcesForNumbers(env.catalog, numbers) : [];
    if (sources.length === 0) return <sup className="md-cite md-cite-plain">{children}</sup>;
    return <CitationButton label={children} sources={sources} openLink={env.openLink} />;
  }
  if (!isExternalHttpUrl(target)) return <span className="md-link-inert">{children}</span>;
  return (
    <a
      href={target}
      target="_blank"
      rel="noopener noreferrer"
      referrerPolicy="no-referrer"
      onClick={(e) => {
        e.preventDefault();
        env.openLink(target);
      }}
    >
      {children}
    </a>
  );
}

function Pre({ node, children }: { node?: Element; children?: ReactNode }) {
  const code = node?.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
  const classes = code?.properties?.className;
  const language = (Array.isArray(classes) ? classes : []).map(String).find((c) => c.startsWith("language-"))?.slice(9) ?? "";
  return (
    <CodeBlock text={textOf(code ?? node)} language={language}>
      {children}
    </CodeBlock>
  );
}

function Table({ children }: { children?: ReactNode }) {
  return (
    <div className="md-table-wrap">
      <table className="md-table">{children}</table>
    </div>
  );
}

function InlineCode({ className, children }: { className?: string; children?: ReactNode }) {
  return <code className={className ? `${className} md-code` : "md-code"}>{children}</code>;
}

export const components: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
  pre: ({ node, children }) => <Pre node={node}>{children}</Pre>,
  table: ({ children }) => <Table>{children}</Table>,
  img: ({ src, alt }) => <RemoteImage src={src} alt={alt} />,
  // A <picture>'s sources would load on their own; its <img> (held back above) is what shows.
  source: () => null,
  code: ({ className, children }) => <InlineCode className={className}>{children}</InlineCode>,
};

/**
 * Blocks rendered ahead of their row (see `drawAhead`), by their prepared text, with the plugins
 * they were rendered with; each is taken by the first block drawn with that text and plugins.
 */
const renderedAhead = new Map<string, { plugins: RehypePlugins; content: ReactNode }>();
export const AHEAD_KEPT = 32;

/**
 * Renders a message's markdown before its row is drawn (a user's message while the command that
 * stores it runs), so that the row, drawn once the request is out, finds its blocks done, with
 * the plugins its row would use. Text that may need the heavy parts (math, raw HTML) is left to
 * the row, and nothing is done before the pipeline has loaded.
 */
export function drawAhead(text: string): void {
  const pipeline = markdownPipeline();
  if (!pipeline) return;
  const view = new IncrementalBlocks().update(text);
  if (view.heavy) return;
  const parts = heavyParts();
  const plugins = parts ? pipeline.rehypePluginsWith(parts) : pipeline.lightRehypePlugins;
  // Only the last blocks are kept (the ones its row draws first): the others are not rendered.
  for (const block of [...view.groups.flatMap((g) => groupBlocks(g)), ...view.open].slice(-AHEAD_KEPT)) {
    const prepared = prepareMarkdown(block, null);
    renderedAhead.set(prepared, { plugins, content: pipeline.renderBlock(prepared, plugins, components) });
  }
  for (const key of renderedAhead.keys()) {
    if (renderedAhead.size <= AHEAD_KEPT) break;
    renderedAhead.delete(key);
  }
}

/**
 * Renders a block that its row is about to draw, unless it was rendered ahead: the row then
 * finds it in the pipeline's cache. Lets a render time the blocks it draws.
 */
function renderForRow(pipeline: MarkdownPipeline, prepared: string, rehypePlugins: RehypePlugins): void {
  if (renderedAhead.get(prepared)?.plugins === rehypePlugins) return;
  pipeline.renderBlock(prepared, rehypePlugins, components);
}

function takeRenderedAhead(prepared: string, rehypePlugins: RehypePlugins): ReactNode | undefined {
  const ahead = renderedAhead.get(prepared);
  if (ahead === undefined || ahead.plugins !== rehypePlugins) return undefined;
  renderedAhead.delete(prepared);
  return ahead.content;
}

/** One markdown block; re-rendered only when its own text changes. */
const MarkdownBlock = memo(function MarkdownBlock({
  source,
  withCitations,
  pipeline,
  rehypePlugins,
}: {
  source: string;
  withCitations: boolean;
  pipeline: MarkdownPipeline;
  rehypePlugins: RehypePlugins;
}) {
  const { catalog } = useContext(MarkdownEnvContext);
  const prepared = useMemo(() => prepareMarkdown(source, withCitations ? catalog : null), [source, withCitations, catalog]);
  const content = useMemo(
    () => takeRenderedAhead(prepared, rehypePlugins) ?? pipeline.renderBlock(prepared, rehypePlugins, components),
    [pipeline, prepared, rehypePlugins],
  );
  return <div className="md-block">{content}</div>;
});

interface BlockProps {
  withCitations: boolean;
  pipeline: MarkdownPipeline;
  rehypePlugins: RehypePlugins;
}

/** Final blocks in a row: their group never changes, so an update passes over them in one step. */
const FinalBlocks = memo(function FinalBlocks({ group, ...rest }: BlockProps & { group: BlockGroup }) {
  return (
    <>
      {groupBlocks(group).map((block, i) => (
        <MarkdownBlock key={i} source={block} {...rest} />
      ))}
    </>
  );
});

/** Whether blocks far from the view may wait to be drawn (a page that can tell what is in view). */
const LAZY = typeof IntersectionObserver !== "undefined";

/**
 * Whether the space `space` holds has come near the view (it stays so once it has): checked
 * before the page is painted, then watched.
 */
function useNearView(space: RefObject<HTMLDivElement | null>): boolean {
  const [near, setNear] = useState(!LAZY);
  const { nearView } = useContext(MarkdownEnvContext);
  // Blocks that leave the drawn end while they are in view (a reader following a streaming reply
  // from above its end) are drawn again before the page is painted, not a frame later; where the
  // view will be then is the list's to say (a list kept at its end moves after this).
  useLayoutEffect(() => {
    const el = space.current;
    if (near || !el) return;
    let seen: boolean;
    if (nearView) seen = nearView(el);
    else {
      const r = el.getBoundingClientRect();
      seen = nearScreen(r.top, r.bottom, window.innerHeight);
    }
    if (seen) setNear(true);
  }, [near, space, nearView]);
  useEffect(() => {
    const el = space.current;
    if (near || !el) return;
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setNear(true);
    }, { rootMargin: "100% 0px" });
    seen.observe(el);
    return () => seen.disconnect();
  }, [near, space]);
  return near;
}

/** What the groups that came near the view have spent of this frame's rendering time, from `at`. */
const nearFrame: { at: number; frame: number | undefined; ms: number; count: number } = { at: -Infinity, frame: -1, ms: 0, count: 0 };

/**
 * The blocks of a group that has come near the view, drawn from its last back for as long as the
 * frame's time for such groups lasts (its first block in any case); the others wait a frame as a
 * space of their guessed height. A reader scrolling up through a long reply, or a reply whose
 * drawn end has moved on, gets the groups that come near over a few frames, not in one task.
 */
const NearBlocks = memo(function NearBlocks({ blocks, heights, ...rest }: BlockProps & { blocks: readonly string[]; heights: readonly number[] }) {
  const { withCitations, pipeline, rehypePlugins } = rest;
  const { catalog } = useContext(MarkdownEnvContext);
  const drawnFrom = useRef(blocks.length);
  const [, setStep] = useState(0);
  const t = frameClock.now();
  if (!inFrame(nearFrame, t)) Object.assign(nearFrame, { at: t, frame: frameClock.frame(), ms: 0, count: 0 });
  let from = Math.min(drawnFrom.current, blocks.length);
  while (from > 0 && (nearFrame.count === 0 || nearFrame.ms < FRAME_DRAW_MS)) {
    // Rendered here, where it is timed; the block's own render finds it done.
    const start = drawClock.now();
    renderForRow(pipeline, prepareMarkdown(blocks[from - 1]!, withCitations ? catalog : null), rehypePlugins);
    nearFrame.ms += drawClock.now() - start;
    nearFrame.count++;
    from--;
  }
  drawnFrom.current = from;
  useEffect(() => (from > 0 ? nextFrame(() => setStep((n) => n + 1)) : undefined));
  let waiting = 0;
  for (let i = 0; i < from; i++) waiting += heights[i]!;
  return (
    <>
      {from > 0 && <div className="md-waiting" style={{ height: waiting }} aria-hidden="true" />}
      {blocks.map((block, i) => (i < from ? null : <MarkdownBlock key={i} source={block} {...rest} />))}
    </>
  );
});

/**
 * The first `end` blocks of a group, drawn once they come near the view; until then a space of
 * their guessed height. Once drawn they stay drawn.
 */
const LazyGroup = memo(function LazyGroup({ group, end, ...rest }: BlockProps & { group: BlockGroup; end: number }) {
  const space = useRef<HTMLDivElement | null>(null);
  const drawn = useNearView(space);
  // The blocks' texts are read once the group is drawn (a group holds where they are, not their text).
  const blocks = useMemo(() => (drawn ? groupBlocks(group, end) : null), [drawn, group, end]);
  if (blocks) return <NearBlocks blocks={blocks} heights={group.heights} {...rest} />;
  let height = 0;
  for (let i = 0; i < end; i++) height += group.heights[i]!;
  return <div ref={space} className="md-lazy" style={{ height }} aria-hidden="true" />;
});

/**
 * Groups far above the end wait in runs of this many, one space for the whole run: a long
 * reply's page holds a few spaces, not one per group, and an update passes over them in a few steps.
 */
export const RUN_GROUPS = 64;

/** Each run of full groups, by its first group: the same array from update to update. */
const runs = new WeakMap<BlockGroup, readonly BlockGroup[]>();

function runOf(groups: readonly BlockGroup[], k: number): readonly BlockGroup[] {
  const first = groups[k * RUN_GROUPS]!;
  let run = runs.get(first);
  if (!run) runs.set(first, (run = groups.slice(k * RUN_GROUPS, (k + 1) * RUN_GROUPS)));
  return run;
}

/** A run of full groups: one space until it comes near the view, then its groups, each drawn as it comes near. */
const LazyRun = memo(function LazyRun({ groups, ...rest }: BlockProps & { groups: readonly BlockGroup[] }) {
  const space = useRef<HTMLDivElement | null>(null);
  const near = useNearView(space);
  if (near) return <>{groups.map((group) => <LazyGroup key={group.start} group={group} end={group.ends.length} {...rest} />)}</>;
  let height = 0;
  for (const group of groups) for (const h of group.heights) height += h;
  return <div ref={space} className="md-lazy" style={{ height }} aria-hidden="true" />;
});

/** How far above the end of a text its blocks are drawn at once: two screens. */
function drawnNearEnd(): number {
  return LAZY ? 2 * Math.max(600, window.innerHeight) : Infinity;
}

/** How much markdown of blocks that were not drawn before one frame draws at most (and one block). */
export const FRAME_DRAW_BUDGET = 4 * 1024;

/**
 * How long one frame spends rendering blocks that were not drawn before (and one block): a
 * block with formulas or a table costs many times its length in plain prose.
 */
export const FRAME_DRAW_MS = 6;

/**
 * Renders before the next animation frame begins share a budget however long they take: a
 * frame's callbacks and the tasks after them are painted together, by that next frame. Frames
 * are counted from the first render that asks, one per frame while renders ask. In a page
 * without animation frames, renders within `FRAME_MS` of the first share its budget.
 */
const frames = { passed: 0, asked: false };

function currentFrame(): number | undefined {
  if (typeof requestAnimationFrame !== "function") return undefined;
  if (!frames.asked) {
    frames.asked = true;
    requestAnimationFrame(() => {
      frames.asked = false;
      frames.passed++;
    });
  }
  return frames.passed;
}

const FRAME_MS = 12;

/** The clock that times the rendering of blocks (tests may set the time it reads). */
export const drawClock = { now: clock };

/**
 * The clock that tells renders of one frame from the next: the time, and the number of the
 * animation frame (tests may set both).
 */
export const frameClock = { now: clock, frame: currentFrame };

/** Whether a render at `t` is in the frame whose first render was at `mark.at`, in animation frame `mark.frame`. */
function inFrame(mark: { at: number; frame: number | undefined }, t: number): boolean {
  const frame = frameClock.frame();
  return frame === undefined ? t - mark.at < FRAME_MS : mark.frame === frame;
}

/**
 * What a commit drew at once: by key with their text, the parts drawn with, the budget spent
 * from `at` (text, and milliseconds of rendering).
 */
interface DrawnBlocks {
  plugins: unknown;
  sources: Map<string, string>;
  spent: number;
  ms: number;
  at: number;
  frame: number | undefined;
}

/**
 * What a frame prepared and held back for the next: the text split (`rendered` false: the next
 * frame renders its new blocks), or its new blocks rendered too, by key with their text (the
 * next frame draws them).
 */
interface PreparedBlocks {
  rendered: boolean;
  sources: Map<string, string>;
  /** Whether blocks of the view they were prepared for wait to be drawn after them. */
  waiting: boolean;
  at: number;
  frame: number | undefined;
}

/** How much text that was not drawn before one frame splits and draws at most. */
export const FRAME_TEXT_BUDGET = 128 * 1024;

/**
 * Where a step that draws text from `from` on ends: after the last line break within the
 * budget, else at the budget (not between the two halves of a surrogate pair).
 */
export function stepEnd(text: string, from: number, budget = FRAME_TEXT_BUDGET): number {
  const limit = from + budget;
  if (limit >= text.length) return text.length;
  const nl = text.lastIndexOf("\n", limit - 1);
  if (nl >= from) return nl + 1;
  const code = text.charCodeAt(limit - 1);
  return code >= 0xd800 && code <= 0xdbff ? limit - 1 : limit;
}

/** `stepEnd` for a text that may be a streaming reply's pieces: only the step's own text is read. */
export function sourceStepEnd(text: TextSource, from: number, budget = FRAME_TEXT_BUDGET): number {
  if (typeof text === "string") return stepEnd(text, from, budget);
  if (from + budget >= text.length) return text.length;
  return from + stepEnd(sourceSlice(text, from, from + budget + 1), 0, budget);
}

/**
 * Runs `fn`, which sets state, in the next animation frame and draws what it sets there: the
 * frame then paints it together with what its other callbacks drew (a streaming update), under
 * one budget, instead of a task after the frame's painting drawing it for the frame after.
 */
const nextFrame = (fn: () => void): (() => void) => {
  if (typeof requestAnimationFrame === "function") {
    const id = requestAnimationFrame(() => flushSync(fn));
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(fn, 16);
  return () => clearTimeout(id);
};

/**
 * The part of `text` to draw in this frame: all of it when it adds at most `FRAME_TEXT_BUDGET`
 * to what the last frame drew (the text it drew followed by more, as a streaming reply grows),
 * else up to `stepEnd`, and the next frame draws more until the whole text is drawn. A long
 * reply that arrived between two frames, or a long reply shown whole, is drawn over several
 * frames instead of in one long task. With `hold`, a text that follows the one drawn adds
 * nothing in this frame (`held`): the frame draws what an earlier one prepared.
 */
function useTextInSteps(text: TextSource, hold = false): { part: TextSource; behind: boolean; grown: boolean; held: boolean } {
  const drawn = useRef<TextSource>("");
  // The text a render added to what was drawn, from the first render of its frame on: a frame
  // renders a streaming reply for its new text and again for its next step, and both share one
  // budget.
  const spent = useRef<{ at: number; frame: number | undefined; added: number }>({ at: -Infinity, frame: -1, added: 0 });
  const [, setStep] = useState(0);
  const before = drawn.current;
  const from = sourceExtends(text, before) ? before.length : 0;
  const t = frameClock.now();
  const sameFrame = from > 0 && inFrame(spent.current, t);
  const held = hold && from > 0;
  const budget = held ? 0 : sameFrame ? FRAME_TEXT_BUDGET - spent.current.added : FRAME_TEXT_BUDGET;
  const end = budget > 0 ? sourceStepEnd(text, from, budget) : from;
  // A frame that holds the text adds none in its later renders either.
  const added = held ? FRAME_TEXT_BUDGET : end - from;
  spent.current = sameFrame ? { ...spent.current, added: spent.current.added + added } : { at: t, frame: frameClock.frame(), added };
  // Held, the part is the one drawn, itself: what was split of it stays as it is.
  const part = held ? before : sourcePrefix(text, end);
  drawn.current = part;
  const behind = end < text.length;
  useEffect(() => (behind ? nextFrame(() => setStep((n) => n + 1)) : undefined));
  return { part, behind, grown: from > 0, held };
}

/**
 * Formulas of the common kinds, typeset once the math parts have come: the typesetter's first
 * formulas of a kind cost it several times what later ones do (a display formula 8-19 ms where
 * the next take 5-6), and a long reply's first frames should not pay that.
 */
const MATH_SAMPLE = ["$$\n\\int_a^b f(x) \\, dx = \\frac{1}{2} \\sum_{i=1}^{n} x_i^{2}\n$$", "With $\\sqrt{x^2 + y^2}$ and $a_{i}^{2}$ inline."];
let mathWarmed = false;

/** Typesets the math sample once, when the page is next idle. */
function warmMath(pipeline: MarkdownPipeline, parts: NonNullable<ReturnType<typeof heavyParts>>): void {
  if (mathWarmed) return;
  mathWarmed = true;
  const run = () => {
    const plugins = pipeline.rehypePluginsWith(parts);
    for (const sample of MATH_SAMPLE) pipeline.renderBlock(prepareMarkdown(sample, null), plugins, components);
  };
  if (typeof requestIdleCallback === "function") requestIdleCallback(run, { timeout: 2000 });
  else setTimeout(run, 0);
}

/**
 * Markdown text rendered block by block. While a reply streams its text grows at the end: the
 * blocks before the last one are final and keep their rendered form, and only the text from the
 * last block on is split and drawn again (see incremental.ts), so an update costs what changed,
 * not the whole reply; text that came in a long burst is drawn a frame's budget at a time
 * (`useTextInSteps`). Blocks more than two screens above the text's end are drawn when they come
 * near the view: a long reply streaming into view draws its last screens, not every block it
 * passes through. A streaming reply's text may come as its pieces (`LiveText`): then only the
 * pieces from its last block on are read, never the whole text. Until the pipeline has loaded
 * the text shows as written.
 */
export function MarkdownText({ text: whole, withCitations = true }: { text: TextSource; withCitations?: boolean }) {
  // Blocks an earlier frame rendered and held back: this frame draws them, and adds no text.
  const prepared = useRef<PreparedBlocks | null>(null);
  const { part: text, behind, grown, held: textHeld } = useTextInSteps(whole, prepared.current !== null);
  // A text that does not follow the one prepared for starts over.
  if (!textHeld) prepared.current = null;
  const ahead = prepared.current;
  const splitter = useRef<IncrementalBlocks | null>(null);
  splitter.current ??= new IncrementalBlocks();
  // How long this render took to split the text (nothing when the text is the one split before).
  const splitTook = useRef(0);
  const split = useMemo(() => {
    const start = drawClock.now();
    const view = splitter.current!.update(text);
    splitTook.current = drawClock.now() - start;
    return view;
  }, [text]);
  const splitMs = splitTook.current;
  splitTook.current = 0;
  // While more of a growing text waits for the next frames, what was drawn stays: its end is
  // drawn once the text is split to its end. A text shown at once, or one that replaced the text
  // drawn, draws its first step.
  const drawnView = useRef<BlockView | null>(null);
  if (!behind || !grown || drawnView.current === null) drawnView.current = split;
  const view = drawnView.current;
  // A view kept while the text is split further is replaced once the split reaches the end:
  // its blocks that wait are not drawn meanwhile (the new end's are, then).
  const replaced = view !== split;
  const pipeline = useMarkdownPipeline(true);
  // Math and raw HTML need parts that load on first use; text without them never waits.
  const parts = useHeavyParts(split.heavy);
  useEffect(() => {
    if (pipeline && parts) warmMath(pipeline, parts);
  }, [pipeline, parts]);
  // The blocks the last commit drew (by key, with their text), and this render's choice.
  const drawnBlocks = useRef<DrawnBlocks>({ plugins: null, sources: new Map(), spent: 0, ms: 0, at: -Infinity, frame: -1 });
  // What the last commit that drew blocks showed (a frame that holds its blocks back shows it again).
  const shownItems = useRef<ReactNode[] | null>(null);
  const { catalog } = useContext(MarkdownEnvContext);
  const choice = useRef<(DrawnBlocks & { waiting: boolean }) | null>(null);
  const [, setDrawStep] = useState(0);
  useLayoutEffect(() => {
    if (choice.current) drawnBlocks.current = choice.current;
  });
  useEffect(() => (choice.current?.waiting ? nextFrame(() => setDrawStep((n) => n + 1)) : undefined));
  if (!pipeline) return <div className="md-body md-pending">{sourceSlice(text, 0)}</div>;
  const rehypePlugins = parts ? pipeline.rehypePluginsWith(parts) : pipeline.lightRehypePlugins;
  const props = { withCitations, pipeline, rehypePlugins };
  // From the end back: the open blocks, then final blocks until two screens are filled.
  let room = drawnNearEnd();
  for (const block of view.open) room -= guessHeight(block);
  let g = view.groups.length;
  let cut = 0;
  while (room > 0 && g > 0) {
    const group = view.groups[g - 1]!;
    let i = group.ends.length;
    while (room > 0 && i > 0) room -= group.heights[--i]!;
    if (room > 0 || i === 0) {
      g--;
      cut = 0;
    } else {
      cut = i;
      break;
    }
  }
  // Groups [0, g) wait to be drawn, the last of them up to `cut` when it is split; the runs of
  // groups before the last one wait as runs.
  const items: ReactNode[] = [];
  const fullRuns = Math.max(0, Math.floor((g - 1) / RUN_GROUPS));
  for (let k = 0; k < fullRuns; k++) items.push(<LazyRun key={`r${k}`} groups={runOf(view.groups, k)} {...props} />);
  // The blocks drawn at once (after the groups that wait), by key.
  const direct: Array<[string, string]> = [];
  view.groups.forEach((group, n) => {
    if (n < fullRuns * RUN_GROUPS) return;
    if (n < g) {
      const end = n === g - 1 && cut > 0 ? cut : group.ends.length;
      items.push(<LazyGroup key={`g${n}`} group={group} end={end} {...props} />);
      for (let i = end; i < group.ends.length; i++) direct.push([`b${group.start + i}`, groupBlock(group, i)]);
    } else if (!LAZY) {
      items.push(<FinalBlocks key={`g${n}`} group={group} {...props} />);
    } else {
      for (let i = 0; i < group.ends.length; i++) direct.push([`b${group.start + i}`, groupBlock(group, i)]);
    }
  });
  const finals = view.groups.length > 0 ? view.groups.at(-1)!.start + view.groups.at(-1)!.ends.length : 0;
  view.open.forEach((block, i) => direct.push([`b${finals + i}`, block]));
  // Blocks the last commit did not draw are drawn from the end back within a frame's budget (the
  // last one always; what a render earlier in the same frame drew counts); the others wait a
  // frame as spaces of their guessed height. Loaded parts that change how every block draws
  // draw them all.
  const before = drawnBlocks.current;
  const unbounded = !LAZY || (before.plugins !== null && before.plugins !== rehypePlugins);
  const now = new Array<boolean>(direct.length);
  const sources = new Map<string, string>();
  const t = frameClock.now();
  const sameFrame = inFrame(before, t);
  let spent = sameFrame ? before.spent : 0;
  let ms = sameFrame ? before.ms : 0;
  let waiting = false;
  // Script and the engine's work on the nodes it adds (their style, layout and paint) fall in
  // different frames once the script is long: a frame whose split of the text took more than
  // half of `FRAME_DRAW_MS` renders no new blocks (it shows what was shown) and the next frame
  // renders them; a frame whose text and new blocks took more than `FRAME_DRAW_MS` holds the
  // blocks back, and the next frame draws them, rendered already. Neither of those next frames
  // adds text.
  const mayHold = !unbounded && (shownItems.current !== null || typeof whole !== "string");
  const holdFrame = ahead !== null && inFrame(ahead, t);
  const drawsPrepared = ahead !== null && ahead.rendered && !holdFrame;
  const splitOnly = mayHold && ahead === null && splitMs > FRAME_DRAW_MS / 2;
  // A frame that holds renders nothing more (a later render in it finds the hold).
  const rendersNone = splitOnly || (holdFrame && mayHold);
  let anyNew = false;
  // Time spent here on blocks not drawn before.
  let newMs = 0;
  for (let i = direct.length - 1; i >= 0; i--) {
    const [key, source] = direct[i]!;
    const known = before.sources.get(key) === source;
    // A frame that draws blocks prepared before renders no others (but a changed last block).
    const wasPrepared = ahead !== null && ahead.rendered && ahead.sources.get(key) === source;
    now[i] = unbounded || known || wasPrepared || i === direct.length - 1 || (!replaced && !drawsPrepared && spent < FRAME_DRAW_BUDGET && (spent === 0 || ms < FRAME_DRAW_MS));
    if (now[i]) sources.set(key, source);
    else waiting = true;
    if (now[i] && !known) {
      anyNew = true;
      spent += source.length;
      if (!unbounded && !rendersNone) {
        // Rendered here, where it is timed; the block's own render finds it done.
        const start = drawClock.now();
        renderForRow(pipeline, prepareMarkdown(source, withCitations ? catalog : null), rehypePlugins);
        const took = drawClock.now() - start;
        ms += took;
        if (!wasPrepared) newMs += took;
      }
    }
  }
  const frameAt = sameFrame ? before.at : t;
  const frameNumber = sameFrame ? before.frame : frameClock.frame();
  // Later renders in a holding frame hold too.
  const hold = holdFrame || (splitOnly && anyNew) || (!drawsPrepared && newMs > 0 && splitMs + newMs > FRAME_DRAW_MS);
  if (mayHold && hold) {
    prepared.current = holdFrame ? ahead : { rendered: !splitOnly, sources, waiting: waiting && !replaced, at: frameAt, frame: frameNumber };
    choice.current = { ...before, waiting: true, spent, ms, at: frameAt, frame: frameNumber };
    return <div className="md-body">{shownItems.current}</div>;
  }
  prepared.current = null;
  // A replaced view draws again with the text's next step (see `useTextInSteps`). A frame that
  // draws prepared blocks has spent its budget on them, and its blocks waiting, if any, are
  // those of the view they were prepared for.
  choice.current = drawsPrepared
    ? { plugins: rehypePlugins, sources, waiting: waiting && ahead.waiting, spent: Math.max(spent, FRAME_DRAW_BUDGET), ms: Math.max(ms, FRAME_DRAW_MS), at: frameAt, frame: frameNumber }
    : { plugins: rehypePlugins, sources, waiting: waiting && !replaced, spent, ms, at: frameAt, frame: frameNumber };
  direct.forEach(([key, source], i) =>
    items.push(now[i] ? <MarkdownBlock key={key} source={source} {...props} /> : <div key={key} className="md-waiting" style={{ height: guessHeight(source) }} aria-hidden="true" />),
  );
  shownItems.current = items;
  return <div className="md-body">{items}</div>;
}
