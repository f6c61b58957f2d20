// A 2,000-token reply streamed into the transcript in jsdom: the stream delivers tokens on a
// fixed schedule, the view takes the newest text at most once per 16 ms frame (as the chat page
// does), and every render is timed on the main thread. Subject: the transcript view (finished
// blocks memoised). Baselines in the same run: the raw stream's own duration, and the same text
// rendered as one markdown document on every update.
import { expect, test } from "vitest";
import { act, render } from "@testing-library/react";
import Markdown from "react-markdown";
import type { ReactElement } from "react";
import { LocaleProvider } from "../../web/src/i18n/LocaleProvider";
import { TranscriptView } from "../../web/src/chat/transcript";
import { components, rehypePlugins, remarkPlugins } from "../../web/src/chat/transcript/markdown/render";
import type { ChatMessage } from "../../web/src/chat/store/chatStore";
import { replyTokens } from "./reply.mjs";

const TOKEN_MS = Number(process.env.TOKEN_MS ?? 4);
const FRAME_MS = 16;

interface Result {
  updates: number;
  perUpdate: { mean: number; p95: number; max: number };
  busyMs: number;
  streamMs: number;
  totalMs: number;
  finalText: string;
}

const stats = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return { mean: xs.reduce((a, b) => a + b, 0) / xs.length, p95: s[Math.floor(s.length * 0.95)]!, max: s[s.length - 1]! };
};

/**
 * Streams the tokens on a fixed clock (token i arrives i x TOKEN_MS after the start, whatever the
 * main thread is doing) and renders the newest text at most once per frame until the whole
 * reply is shown.
 */
async function stream(tokens: string[], view: (text: string) => ReactElement, textOf: (root: HTMLElement) => string): Promise<Result> {
  const r = render(view(""));
  const times: number[] = [];
  let shown = 0;
  const start = performance.now();
  const streamMs = tokens.length * TOKEN_MS;
  await new Promise<void>((done, fail) => {
    const frame = () => {
      const arrived = Math.min(tokens.length, Math.floor((performance.now() - start) / TOKEN_MS) + 1);
      if (arrived !== shown) {
        const next = tokens.slice(0, arrived).join("");
        const t0 = performance.now();
        try {
          act(() => r.rerender(view(next)));
        } catch (e) {
          fail(e);
          return;
        }
        times.push(performance.now() - t0);
        shown = arrived;
      }
      if (shown === tokens.length) done();
      else setTimeout(frame, FRAME_MS);
    };
    setTimeout(frame, FRAME_MS);
  });
  const end = performance.now();
  const finalText = textOf(r.container);
  r.unmount();
  return {
    updates: times.length,
    perUpdate: stats(times),
    busyMs: times.reduce((a, b) => a + b, 0),
    streamMs,
    totalMs: end - start,
    finalText,
  };
}

const USER: ChatMessage = { id: "u1", role: "user", content: "Compare the models, with code and maths.", timestamp: 1 };
const noop = () => undefined;

function transcript(text: string) {
  return (
    <LocaleProvider>
      <TranscriptView
        activeChatId="c1"
        messages={[USER, { id: "a1", role: "assistant", content: text, timestamp: 2 }]}
        isSending
        streamingChatId="c1"
        streamingAssistantMessageId="a1"
        sendStatus={null}
        queuedUserMessages={[]}
        onSend={noop}
        onRegenerate={noop}
        onContinue={noop}
        onRemoveResponse={noop}
        onRemoveRound={noop}
        onUpdateQueued={noop}
        onRemoveQueued={noop}
        onMoveQueued={noop}
        now={() => 10}
      />
    </LocaleProvider>
  );
}

function whole(text: string) {
  return (
    <LocaleProvider>
      <div className="md-body">
        <Markdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={components}>
          {text}
        </Markdown>
      </div>
    </LocaleProvider>
  );
}

const bubbleText = (root: HTMLElement) => root.querySelector('[data-message-id="a1"] .msg-bubble')?.textContent ?? "";
const wholeText = (root: HTMLElement) => root.textContent ?? "";

function wordsInOrder(text: string, count: number): boolean {
  const seen = [...text.matchAll(/t(\d{4})/g)].map((m) => Number(m[1]));
  return seen.length === count && seen.every((n, i) => n === i + 1);
}

test("2,000-token reply streamed into the transcript", async () => {
  const tokens = replyTokens();
  // Warm the parser, KaTeX and React once so that neither side pays for the first load.
  render(transcript(tokens.join(""))).unmount();

  const subject = await stream(tokens, transcript, bubbleText);
  const baseline = await stream(tokens, whole, wholeText);
  // No figures for a run that dropped or repeated text.
  expect(wordsInOrder(subject.finalText, tokens.words), "the transcript view dropped text").toBe(true);
  expect(wordsInOrder(baseline.finalText, tokens.words), "the whole-document baseline dropped text").toBe(true);
  const line = (name: string, r: Result) =>
    `${name.padEnd(28)} updates ${String(r.updates).padStart(4)}  per update mean ${r.perUpdate.mean.toFixed(2)} ms, p95 ${r.perUpdate.p95.toFixed(2)} ms, max ${r.perUpdate.max.toFixed(2)} ms  main-thread ${(r.busyMs / 1000).toFixed(2)} s  total ${(r.totalMs / 1000).toFixed(2)} s  = ${(r.totalMs / r.streamMs).toFixed(3)}x stream (${(r.streamMs / 1000).toFixed(2)} s)`;
  const report = [
    `environment: jsdom (Vitest), ${tokens.length} tokens, one every ${TOKEN_MS} ms, view updates at most every ${FRAME_MS} ms`,
    line("transcript view (memoised)", subject),
    line("whole document each update", baseline),
    `time per update, whole/transcript: ${(baseline.perUpdate.mean / subject.perUpdate.mean).toFixed(1)}x`,
    `no dropped text: checked, all ${tokens.words} numbered words shown once and in order on both sides`,
    `target (total within 1.2x of the stream): ${subject.totalMs / subject.streamMs <= 1.2 ? "met" : "MISSED"}`,
  ].join("\n");
  console.log(`\n${report}\n`);
});
