import { beforeEach, describe, expect, it, vi } from "vitest";
import { desktopSkillDraftStore, LEGACY_DRAFT_PREFIX, resetLegacyDraftMoveForTests } from "./skillDraftStore";
import { attachDraft, canPublish, isDirty, publishPayload, type SkillDraft } from "./skillDrafts";
import { SkillsClient, skillErrorText, TamberloApiError } from "./skillsClient";

const d = (title: string, description = "", stepsText = ""): SkillDraft => ({ title, description, stepsText });

describe("draft rules", () => {
  const base = d("Brew", "Coffee", "Grind\nPour");
  it.each([
    ["equal to the base", d("Brew", "Coffee", "Grind\nPour"), base, false],
    ["a trailing space against the base", d("Brew ", "Coffee", "Grind\nPour"), base, true],
    ["steps changed against the base", d("Brew", "Coffee", "Grind"), base, true],
    ["blank fields without a base", d("  ", "\n", " "), null, false],
    ["only a description without a base", d("", "x"), null, true],
  ])("dirty: %s", (_n, draft, b, dirty) => expect(isDirty(draft, b)).toBe(dirty));

  it.each([
    [d("T", "", " \n step \n"), true],
    [d(" ", "", "step"), false],
    [d("T", "", " \n \n"), false],
  ])("publishable %j", (draft, ok) => expect(canPublish(draft)).toBe(ok));

  it("publishes trimmed fields and the non-empty steps; attaches an untitled draft", () => {
    expect(publishPayload(d(" T ", " D ", " a \n\n b"))).toEqual({ title: "T", description: "D", steps: ["a", "b"] });
    expect(attachDraft(d(" ", " x ", "a"), "new", false, "Untitled draft")).toEqual({
      kind: "draft",
      draft: true,
      title: "Untitled draft",
      description: "x",
      steps: ["a"],
      draftKey: "new",
    });
    expect(attachDraft(d("T", "", "a"), "sk1", true, "U")).toMatchObject({ draftKey: "sk1", publishedSkillId: "sk1" });
  });
});

describe("skills hub client", () => {
  const reply = (status: number, body: string, statusText = "Bad") => vi.fn(async () => new Response(body, { status, statusText }));

  it.each([
    [403, JSON.stringify({ error: "sign_in_required", detail: "no" }), "sign_in_required", "Sign in to view full skill content or use skills in chat."],
    [451, JSON.stringify({ error: "compliance_restricted" }), "compliance_restricted", "This skill is not available in your region."],
    [500, JSON.stringify({ detail: "db down" }), "request_failed", "Get skill: db down"],
    [502, `<html>${"y".repeat(300)}`, "request_failed", `Get skill: <html>${"y".repeat(194)}`],
    [404, "{}", "request_failed", "Get skill: Bad"],
  ])("status %i answers %s", async (status, body, code, shown) => {
    const err = await new SkillsClient(
      () => "http://hub",
      () => null,
      reply(status, body),
    )
      .get("x")
      .catch((e: unknown) => e);
    expect(err).toBeInstanceOf(TamberloApiError);
    expect(err).toMatchObject({ code, status });
    expect(skillErrorText(err)).toBe(shown);
  });

  it("encodes ids in paths and sends the query, token and JSON type", async () => {
    const f = reply(200, JSON.stringify({ skill: { id: "a/b" }, skills: [], total: 0 }));
    const c = new SkillsClient(
      () => "http://hub//",
      () => "tok",
      f,
    );
    await c.get("../admin?x");
    await c.history("a/b");
    await c.update("a b", { title: "t", description: "", steps: ["s"] });
    await c.remove("#1");
    await c.list({ limit: 20, q: "  pasta  " });
    const urls = f.mock.calls.map((call) => (call as unknown[])[0]);
    expect(urls).toEqual([
      "http://hub/v1/skills/..%2Fadmin%3Fx",
      "http://hub/v1/skills/a%2Fb/history",
      "http://hub/v1/skills/a%20b",
      "http://hub/v1/skills/%231",
      "http://hub/v1/skills?limit=20&q=pasta",
    ]);
    const init = (f.mock.calls[2] as unknown[])[1] as RequestInit;
    expect(init.headers).toEqual({ Accept: "application/json", Authorization: "Bearer tok", "Content-Type": "application/json" });
  });

  it("turns a failed request into the network wording for its label", async () => {
    const c = new SkillsClient(
      () => null,
      () => null,
      vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))),
    );
    await expect(c.list({ limit: 20 })).rejects.toThrow(/^List skills couldn't connect/);
  });
});

describe("draft store", () => {
  beforeEach(() => {
    localStorage.clear();
    sessionStorage.clear();
    resetLegacyDraftMoveForTests();
  });

  it("moves a browser-storage draft into the data folder only when the folder has none", async () => {
    const saved: unknown[] = [];
    const call = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "desktop_save_skill_draft") saved.push(args!.record);
      return null;
    }) as never;
    sessionStorage.setItem(`${LEGACY_DRAFT_PREFIX}new`, JSON.stringify({ title: "Old", description: "", stepsText: "a", updatedAt: 1 }));
    sessionStorage.setItem(`${LEGACY_DRAFT_PREFIX}bad`, JSON.stringify({ title: 3 }));
    const store = desktopSkillDraftStore(call);
    expect(await store.load("new")).toMatchObject({ title: "Old" });
    expect(saved).toHaveLength(1);
    expect(localStorage.getItem(`${LEGACY_DRAFT_PREFIX}new`)).toBeNull();
    expect(sessionStorage.length).toBe(0);
    expect(await store.load("bad")).toBeNull();
    expect(saved).toHaveLength(1);
  });
});
