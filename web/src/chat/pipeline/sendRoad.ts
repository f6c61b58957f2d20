// The road of one send: the records its stages hand on, one stage to the next, and the road
// that runs them in order until a stage ends the send with the job's outcome.
import type { RouteDecision } from "../route/routeChoice";
import type { JobOutcome } from "./jobRunner";
import type { StatusLine } from "./statusLine";
import type { SendContext, SendJob } from "./types";
import type { SearchPlan } from "./webSearch";

/** A stage that ends the send hands on the job's outcome. */
export class Ended {
  constructor(readonly outcome: JobOutcome) {}
}

export const ended = (outcome: JobOutcome): Ended => new Ended(outcome);

/** A send before its first stage: the job, its status line and its cancel. */
export interface SendStart {
  job: SendJob;
  status: StatusLine;
  controller: AbortController;
  /** How far the send got: the chat it stored into and the reply being filled (for a failure). */
  reached: { chatId: string | null; placeholderId: string | null };
}

/** What every stage of one send shares: the start and the route the send takes. */
export interface SendRun extends SendStart {
  route: RouteDecision;
  /** The confidential route carries the send (hosted, with its seam active). */
  confidential: boolean;
}

/** The chat the message goes to, stored. */
export interface Targeted {
  run: SendRun;
  chatId: string;
}

/** The user's message and the empty reply are stored; the context is what the seams see. */
export interface Opened {
  run: SendRun;
  ctx: SendContext;
}

/** A search hit behind the reply: its title and address. */
export type SourceHit = { title: string; url: string; snippet?: string };

/** The context gathered so far for the message. */
export interface Gathering extends Opened {
  plan: SearchPlan;
  /** Context blocks for the front of the user's message, in the order they were gathered. */
  blocks: string[];
  /** The hits of the search before the model. */
  sources: SourceHit[];
  /** The pause the search asks for before the model call, in ms. */
  settleMs: number;
}

/** The history for the model is complete. */
export interface Prompted extends Opened {
  plan: SearchPlan;
  sources: SourceHit[];
}

/** Whether an agent team already answered (and no model call is made). */
export interface Answering extends Prompted {
  teamAnswered: boolean;
}

/** The reply is stored: the model's answer, or the text of a failed call. */
export interface Replied extends Opened {
  sources: SourceHit[];
  /** The model call failed; its reply and alert say so. */
  callFailed?: boolean;
}

type Stage = (input: never) => unknown;

/** The stages of a send in order; `outcome` runs them, each on what the one before handed on. */
export class Road<T> {
  private constructor(
    private readonly start: unknown,
    private readonly stages: readonly Stage[],
  ) {}

  static from<T>(start: T): Road<T> {
    return new Road<T>(start, []);
  }

  /** The next stage: it gets what this one hands on, unless this one ended the send. */
  to<O>(stage: (input: T) => Promise<O | Ended>): Road<Exclude<O, Ended>> {
    return new Road<Exclude<O, Ended>>(this.start, [...this.stages, stage as Stage]);
  }

  /** Runs the stages; the send's last stage always ends it. */
  async outcome(): Promise<JobOutcome> {
    let at: unknown = this.start;
    for (const stage of this.stages) {
      at = await (stage as (input: unknown) => Promise<unknown>)(at);
      if (at instanceof Ended) return at.outcome;
    }
    throw new Error("the send's last stage did not end it");
  }
}
