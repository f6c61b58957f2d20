import { useState } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import type { SkillDraftStore } from "./skillDraftStore";
import type { HubSkill, PublishPayload, SeedRequest, SkillDraft, SkillDraftRecord } from "./skillDrafts";
import type { SkillsClient } from "./skillsClient";
import { SkillsSheet } from "./SkillsSheet";

vi.mock("../account/session/AuthProvider", () => ({ useAuth: () => ({ signedIn: true, user: { id: "me" } }) }));
afterEach(cleanup);

const WAIT = { timeout: 5000 };

/** `seed`: the sheet opens on a draft seeded from a chat reply, which the host then drops as the layout does. */
function world(seed?: SkillDraft) {
  const skills: HubSkill[] = [{ id: "s1", title: "Brew", description: "Coffee", steps: ["Grind", "Pour"], semver: "1.0.0", updated_at: "2026-01-05T10:00:00Z", creator_id: "me" }];
  const files = new Map<string, SkillDraftRecord>();
  const client = {
    list: vi.fn(async () => ({ skills: skills.map(({ steps: _s, ...rest }) => rest), total: skills.length })),
    get: vi.fn(async (id: string) => skills.find((s) => s.id === id)!),
    history: vi.fn(async () => []),
    create: vi.fn(async (p: PublishPayload) => {
      const s = { ...p, id: `s${skills.length + 1}`, semver: "1.0.0", updated_at: "2026-01-06T10:00:00Z", creator_id: "me" };
      skills.push(s);
      return s;
    }),
    update: vi.fn(),
    remove: vi.fn(),
  } as unknown as SkillsClient;
  const drafts: SkillDraftStore = {
    load: vi.fn(async (k: string) => files.get(k) ?? null),
    save: vi.fn(async (r: SkillDraftRecord) => void files.set(r.publishedSkillId ?? "new", r)),
    clear: vi.fn(async (k: string) => void files.delete(k)),
    savePublishedCopy: vi.fn(async () => {}),
  };
  const onAttach = vi.fn();
  function Host() {
    const [request, setRequest] = useState<SeedRequest | null>(seed ? { nonce: 1, draft: seed } : null);
    return <SkillsSheet open onOpenChange={() => {}} onAttach={onAttach} client={client} drafts={drafts} seed={request} onSeedConsumed={() => setRequest(null)} />;
  }
  render(
    <LocaleProvider>
      <Host />
    </LocaleProvider>,
  );
  return { client, files, onAttach };
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("skills sheet", () => {
  test("a new draft is saved as typed, published, then forked and discarded", async () => {
    const { client, files } = world();
    fireEvent.click(await screen.findByRole("button", { name: "New skill" }, WAIT));
    expect(button("Publish to Tamberlo").disabled).toBe(true);
    fireEvent.change(field("Title"), { target: { value: "Tea" } });
    fireEvent.change(field("Steps (one per line)"), { target: { value: "Boil\n\n Steep " } });
    await waitFor(() => expect(files.get("new")).toMatchObject({ title: "Tea", stepsText: "Boil\n\n Steep ", publishedSkillId: null }));
    fireEvent.click(button("Publish to Tamberlo"));
    await screen.findByText("Published on Tamberlo · v1.0.0", undefined, WAIT);
    expect(client.create).toHaveBeenCalledWith({ title: "Tea", description: "", steps: ["Boil", "Steep"] });
    expect(files.has("new")).toBe(false);

    // Fork: the fields are the skill's, and the first automatic save replaces any "new" draft.
    files.set("new", { title: "Old", description: "", stepsText: "x", updatedAt: 1 });
    fireEvent.click(button("Fork to draft"));
    expect(field("Title").value).toBe("Tea");
    fireEvent.change(field("Title"), { target: { value: "Tea 2" } });
    await waitFor(() => expect(files.get("new")?.title).toBe("Tea 2"));

    fireEvent.click(button("Discard draft"));
    expect(await screen.findByText("Discard this local draft? Nothing will be sent to Tamberlo.")).toBeTruthy();
    await act(async () => fireEvent.click(button("OK")));
    expect(files.has("new")).toBe(false);
    expect(field("Title").value).toBe("");
  });

  test("a seeded draft opens in the editor, is saved at once and stays open once the seed is taken", async () => {
    const { client, files } = world({ title: "Tea", description: "From chat: Drinks.", stepsText: "Boil\nSteep" });
    await waitFor(() => expect(files.get("new")).toMatchObject({ title: "Tea", description: "From chat: Drinks.", stepsText: "Boil\nSteep", publishedSkillId: null }));
    // The list behind it is loaded for the way back.
    await waitFor(() => expect(client.list).toHaveBeenCalled());
    expect([field("Title").value, field("Description").value, field("Steps (one per line)").value]).toEqual(["Tea", "From chat: Drinks.", "Boil\nSteep"]);
    await waitFor(() => expect(button("Publish to Tamberlo").disabled).toBe(false));
    fireEvent.click(button("Publish to Tamberlo"));
    await screen.findByText("Published on Tamberlo · v1.0.0", undefined, WAIT);
    expect(client.create).toHaveBeenCalledWith({ title: "Tea", description: "From chat: Drinks.", steps: ["Boil", "Steep"] });
  });

  test("editing a skill whose draft equals it shows 'matches published' and publishing stays off", async () => {
    const { files, client } = world();
    files.set("s1", { title: "Brew", description: "Coffee", stepsText: "Grind\nPour", publishedSkillId: "s1", updatedAt: 1 });
    fireEvent.click(await screen.findByRole("button", { name: /Brew/ }, WAIT));
    fireEvent.click(await screen.findByRole("button", { name: "Edit draft" }, WAIT));
    expect((await screen.findByTestId("skills-published-line", undefined, WAIT)).textContent).toBe("Published on Tamberlo: v1.0.0 · matches published");
    expect(button("Publish to Tamberlo").disabled).toBe(true);
    fireEvent.change(field("Description"), { target: { value: "Coffee!" } });
    expect(screen.getByTestId("skills-published-line").textContent).toContain("· unpublished changes");
    expect(client.update).not.toHaveBeenCalled();
  });

  test("a draft records the semver of the detail view that opened the editor: a fork keeps it, a new skill after Back has none", async () => {
    const { files } = world();
    fireEvent.click(await screen.findByRole("button", { name: /Brew/ }, WAIT));
    fireEvent.click(await screen.findByRole("button", { name: "Fork to draft" }, WAIT));
    fireEvent.change(field("Title"), { target: { value: "Brew 2" } });
    await waitFor(() => expect(files.get("new")).toMatchObject({ title: "Brew 2", publishedSkillId: null, publishedSemver: "1.0.0" }));

    fireEvent.click(button("← Back"));
    await act(async () => fireEvent.click(await screen.findByRole("button", { name: "OK" }, WAIT)));
    fireEvent.click(await screen.findByRole("button", { name: "New skill" }, WAIT));
    // The stored "new" draft is dirty, so the editor shows it once it is loaded.
    await waitFor(() => expect(field("Title").value).toBe("Brew 2"));
    fireEvent.change(field("Title"), { target: { value: "Tea" } });
    await waitFor(() => expect(files.get("new")).toMatchObject({ title: "Tea", publishedSemver: null }));
  });
});
