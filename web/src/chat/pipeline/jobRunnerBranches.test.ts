// What the send job adds and keeps around the model call: an attached skill's block, and a
// confidential message that finds no session (kept for the sign-in, or back on the composer with
// the reason), also when the session ends while the message waits in the queue.
import { afterEach, describe, expect, it } from "vitest";
import { makeHostedHarness, until, writeCommands, type Harness } from "../../test/chatEngineHarness";
import { parseAssistantMeta, parseUserMeta } from "../store/messageMeta";
import { skillBlock } from "./jobRunner";
import type { SendExtensions, SkillRecord } from "./types";

let h: Harness;
afterEach(() => h?.uninstall());

describe("an attached skill's block", () => {
  const base = { title: "Plan a week", description: "Plans the days ahead.", steps: ["list the tasks", "order them"] };
  const head = "# Skill: Plan a week\n\nPlans the days ahead.\n\n## Steps\n1. list the tasks\n2. order them\n\n";
  it.each<[string, SkillRecord, string]>([
    ["a published skill names its id and version", { ...base, id: "sk-1", semver: "1.2.0" }, "_Skill id: sk-1 · version: 1.2.0_"],
    ["a published skill without a version", { ...base, id: "sk-1" }, "_Skill id: sk-1 · version: _"],
    ["a draft of a published skill is a draft", { ...base, id: "sk-1", semver: "1.2.0", draft: true }, "_Local draft skill (not published to Tamberlo yet)_"],
    ["a skill without an id is a draft", { ...base, semver: "1.2.0" }, "_Local draft skill (not published to Tamberlo yet)_"],
  ])("%s", (_n, skill, last) => {
    expect(skillBlock(skill)).toBe(`${head}${last}`);
  });

  it("goes in front of the message the model gets, not into the stored message", async () => {
    h = makeHostedHarness({ confidential: { isActive: () => false, trustGate: async () => ({ ok: true }), stream: async () => ({ text: "unused" }) } });
    h.route.decision = { ok: true, intent: "local", transport: "local", baseUrl: "http://127.0.0.1:11434", preferLocalOllama: true };
    h.engine.createChat();
    await h.engine.sendUserMessage("plan my week", { skill: { ...base, id: "sk-1", semver: "1.0.0" } });
    expect(String(h.streams[0]!.messages.at(-1)!.content).split("\n\n---\n\n").slice(-2)).toEqual([`${head}_Skill id: sk-1 · version: 1.0.0_`, "plan my week"]);
    const stored = [...h.data.chats.values()][0]!.messages[0]!;
    expect(parseUserMeta(stored.content).body).toBe("plan my week");
  });
});

const confidential: SendExtensions["confidential"] = { isActive: () => true, trustGate: async () => ({ ok: true }), stream: async () => ({ text: "Fine." }) };

describe("a confidential message without a session", () => {
  it("without a place to keep it: back on the composer with its skill and files and the reason, nothing stored, the send answers false", async () => {
    h = makeHostedHarness({ confidential }, { isSignedIn: () => false, hasAccessToken: () => false });
    const composer: string[] = [];
    h.engine.registerComposerPrefillHandler((t) => composer.push(t));
    h.engine.createChat();
    const skill = { title: "S", description: "d", steps: [] };
    const files = [{ fileId: "f1", fileName: "a.pdf", scope: "chat" as const }];
    h.engine.setPendingSkill(skill);
    h.engine.setPendingAttachments(files);
    expect(await h.engine.sendUserMessage("  a private question  ")).toBe(false);
    expect(composer).toEqual(["a private question"]);
    // The skill and the files staged with it stay on the composer.
    expect(h.engine.getState()).toMatchObject({ pendingSkill: skill, pendingAttachments: files, isSending: false });
    expect(h.engine.getState().sendAlert).toEqual({
      title: "Sign in for confidential chat",
      body: "Confidential hosted inference requires a Velmora account. Sign in, pick an engine, and verify attestation in Settings.",
    });
    expect(writeCommands(h.shell)).toEqual([]);
  });

  it.each([
    ["without a place to keep it: the text back on the composer with the reason", false],
    ["kept for the sign-in with its skill and files", true],
  ])("the session ends while the message waits in the queue, %s; nothing of it is stored", async (_n, keep) => {
    let signedIn = true;
    const stashed: unknown[] = [];
    let release: () => void = () => {};
    let asked = false;
    const skill = { title: "S", description: "d", steps: [] };
    const files = [{ fileId: "f1", fileName: "a.pdf", scope: "chat" as const }];
    h = makeHostedHarness(
      {
        confidential: {
          ...confidential,
          stream: async () => {
            asked = true;
            await new Promise<void>((r) => (release = r));
            return { text: "First answer." };
          },
        },
        ...(keep ? { stashForSignIn: (st) => void stashed.push(st) } : {}),
      },
      { isSignedIn: () => signedIn, hasAccessToken: () => false },
    );
    const composer: string[] = [];
    h.engine.registerComposerPrefillHandler((t) => composer.push(t));
    h.engine.createChat();
    const running = h.engine.sendUserMessage("first question");
    // The first reply is streaming: the model was asked.
    await until(() => asked);
    expect(await h.engine.sendUserMessage("waiting question", { skill, attachments: files })).toBe(true);
    signedIn = false;
    release();
    await running;
    const chat = [...h.data.chats.values()][0]!;
    expect(chat.messages.map((m) => (m.role === "user" ? parseUserMeta(m.content) : parseAssistantMeta(m.content)).body)).toEqual(["first question", "First answer."]);
    if (keep) {
      expect(stashed).toEqual([{ text: "waiting question", skill, attachments: files }]);
      expect(composer).toEqual([]);
    } else {
      expect(composer).toEqual(["waiting question"]);
      expect(h.engine.getState().sendAlert?.title).toBe("Sign in for confidential chat");
    }
    expect(h.engine.getState().isSending).toBe(false);
  });
});
