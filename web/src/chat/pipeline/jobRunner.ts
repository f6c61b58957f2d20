// The send job's runner is a part of its own (sendJob.ts with the web search step and the model's
// web tools): it loads with the first message sent, while the send already shows as running. A
// runner that cannot be loaded puts the message back on the composer and says so; the next send
// tries again.
import { errorMessage, type EngineCore } from "./engineCore";
import type { SendExtensions, SendJob, SkillRecord } from "./types";

export type SignInStash = Parameters<NonNullable<SendExtensions["stashForSignIn"]>>[0];

export interface JobOutcome {
  /** End the run after this job. */
  end: boolean;
  /** When ending: keep the queue for the next send. */
  keepQueue?: boolean;
  /** The run answers false (the message was stashed, or put back on the composer). */
  notSent?: boolean;
  chatId?: string | null;
  placeholderId?: string | null;
}

export interface JobRunner {
  stashForSignIn(stash: SignInStash): void;
  run(job: SendJob): Promise<JobOutcome>;
}

/** Keeps a message across a sign-in; without the stash it stays on the composer and the user is told why. */
export function stashForSignIn(core: EngineCore, stash: SignInStash): void {
  if (core.ext.stashForSignIn) {
    core.ext.stashForSignIn(stash);
    return;
  }
  if (stash.text) core.prefillComposer(stash.text);
  core.set({
    sendAlert: { title: core.t("alert.confidentialSignInRequiredTitle"), body: core.t("alert.confidentialSignInRequiredBody") },
  });
}

/** The block an attached skill adds to the message. */
export function skillBlock(skill: SkillRecord): string {
  const steps = skill.steps.map((s, i) => `${i + 1}. ${s}`).join("\n");
  const last =
    skill.draft || !skill.id
      ? "_Local draft skill (not published to Tamberlo yet)_"
      : `_Skill id: ${skill.id} · version: ${skill.semver ?? ""}_`;
  return `# Skill: ${skill.title}\n\n${skill.description}\n\n## Steps\n${steps}\n\n${last}`;
}

export class LazyJobRunner implements JobRunner {
  private runner: JobRunner | null = null;
  private pending: Promise<JobRunner> | null = null;

  constructor(
    private readonly core: EngineCore,
    private readonly loadRunner: () => Promise<JobRunner>,
  ) {}

  /** Loads the runner once; a failed load is not kept. */
  load(): Promise<JobRunner> {
    this.pending ??= this.loadRunner().then(
      (r) => (this.runner = r),
      (err: unknown) => {
        this.pending = null;
        throw err;
      },
    );
    return this.pending;
  }

  stashForSignIn(stash: SignInStash): void {
    stashForSignIn(this.core, stash);
  }

  async run(job: SendJob): Promise<JobOutcome> {
    let runner = this.runner;
    if (!runner) {
      try {
        runner = await this.load();
      } catch (err) {
        return this.notLoaded(job, err);
      }
    }
    return runner.run(job);
  }

  /** The message goes back on the composer with its files and skill; the queue stays for the next send. */
  private notLoaded(job: SendJob, err: unknown): JobOutcome {
    const c = this.core;
    c.log("error", "the send pipeline could not be loaded", errorMessage(err));
    c.returnToComposer(job, { title: c.t("lazyPart.failedTitle"), body: c.t("lazyPart.failedBody") });
    return { end: true, notSent: true, keepQueue: true };
  }
}
