import { afterEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import type { SkillDraftStore } from "./skillDraftStore";
import type { HubSkill, PublishPayload, SkillDraftRecord } from "./skillDrafts";
import type { SkillsClient } from "./skillsClient";
import { SkillsSheet } from "./SkillsSheet";

vi.mock("../account/session/AuthProvider", () => ({ useAuth: () => ({ signedIn: true, user: { id: "me" } }) }));
afterEach(cleanup);

const WAIT = { timeout: 5000 };

function world() {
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
  render(
    <LocaleProvider>
      <SkillsSheet open onOpenChange={() => {}} onAttach={onAttach} client={client} drafts={drafts} />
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
});
