// The synthesizer's messages: the conversation's system messages, then one user message with the
// original request, the synthesis brief, the workers' summaries and the merged source catalog.
import { formatClientCalendarHint } from "../search/calendarHint";
import type { TeamHit } from "./citations";
import type { WorkerResult } from "./run-worker";

export function buildSynthesizerMessages(input: {
  systemMessages: ReadonlyArray<{ role: string; content: string }>;
  userText: string;
  synthesisBrief: string;
  workers: readonly WorkerResult[];
  hits: readonly TeamHit[];
  now: Date;
  locale: string;
}): Array<{ role: string; content: string }> {
  const summaries = ["## Team worker summaries", ""];
  for (const w of input.workers) {
    if (!w.ok || !w.content.trim()) continue;
    summaries.push(`### ${w.role} (${w.id})`, w.content, "");
  }
  const lines = [
    formatClientCalendarHint(input.now, input.locale),
    "",
    "Original user message:",
    input.userText.trim(),
    "",
    "Synthesis instructions:",
    input.synthesisBrief,
    "",
    summaries.join("\n").trimEnd(),
  ];
  if (input.hits.length > 0) {
    lines.push(
      "",
      "## Allowed citation numbers (Velmora source catalog)",
      "Only use these inline markers when citing. Do not invent numbers or append a Sources/References bibliography — the app shows the catalog.",
      "",
      ...input.hits.map((h, i) => `[${i + 1}] ${h.title || "Untitled"} — ${h.url}`),
    );
  }
  lines.push(
    "",
    "Produce the final unified reply for the user. Do not mention internal team mechanics unless asked.",
    input.hits.length > 0
      ? "When worker summaries include inline citations like [1] or [2, 3], preserve only markers that appear in the Allowed citation numbers catalog below — Velmora owns that list; do not invent new citation numbers or append a Sources/References bibliography."
      : "Do not use inline citation markers like [1] or [2, 3] — there is no Velmora source catalog for this reply. Strip any such markers from worker text and do not invent a bibliography.",
    "The client calendar date above is the real current day — answer “today” / news requests against it. Never refuse because that date is “in the future” or “has not arrived”. If a worker summary is missing, failed, or labeled simulated/hypothetical, say coverage is incomplete and do not invent news or treat the calendar year as science fiction.",
  );
  return [...input.systemMessages.filter((m) => m.role === "system"), { role: "user", content: lines.join("\n") }];
}
