// The chosen engine and its models: the stored choice, the engine's model list without the
// helper models, the model kept or picked, and the engine chosen when there is only one.
import { afterEach, describe, expect, test } from "vitest";
import {
  CONFIDENTIAL_ENGINE_KEY,
  engineChatModels,
  hostedModelLabel,
  pickModel,
  readConfidentialEngineId,
  sameHostedModel,
  soleHealthyEngineId,
  writeConfidentialEngineId,
  type ConfidentialEngine,
} from "./engines";

afterEach(() => localStorage.clear());

describe("the chosen engine", () => {
  test("the choice is stored trimmed; an empty choice removes it", () => {
    writeConfidentialEngineId("  engine-a ");
    expect(localStorage.getItem(CONFIDENTIAL_ENGINE_KEY)).toBe("engine-a");
    expect(readConfidentialEngineId()).toBe("engine-a");
    writeConfidentialEngineId("   ");
    expect(localStorage.getItem(CONFIDENTIAL_ENGINE_KEY)).toBeNull();
    writeConfidentialEngineId("engine-b");
    writeConfidentialEngineId(null);
    expect(localStorage.getItem(CONFIDENTIAL_ENGINE_KEY)).toBeNull();
    expect(readConfidentialEngineId()).toBeNull();
    localStorage.setItem(CONFIDENTIAL_ENGINE_KEY, "  ");
    expect(readConfidentialEngineId()).toBeNull();
  });

  const e = (engine_id: string, healthy?: boolean): ConfidentialEngine => ({ engine_id, ...(healthy === undefined ? {} : { healthy }) });
  test.each([
    ["none", [], null],
    ["one", [e("a")], "a"],
    ["one, unhealthy", [e("a", false)], "a"],
    ["two, one healthy", [e("a", false), e("b")], "b"],
    ["two, both healthy", [e("a"), e("b", true)], null],
    ["two, none healthy", [e("a", false), e("b", false)], null],
  ] as [string, ConfidentialEngine[], string | null][])("%s: %s", (_name, engines, want) => {
    expect(soleHealthyEngineId(engines)).toBe(want);
  });
});

describe("the engine's models", () => {
  const engines: ConfidentialEngine[] = [
    { engine_id: "a", models: ["chat@velmora", "guard@velmora", "task@velmora"] },
    { engine_id: "b", model_catalog: [{ id: "cat-1" }, { id: "cat-2" }] },
    { engine_id: "c" },
    { engine_id: "", models: ["nameless"] },
  ];
  test.each([
    ["a", { guardModel: "guard@velmora", taskModel: "task@velmora" }, ["chat@velmora"]],
    [" b ", {}, ["cat-1", "cat-2"]],
    ["b", {}, ["cat-1", "cat-2"]],
    ["c", {}, []],
    ["d", {}, []],
    ["", {}, []],
    [null, {}, []],
  ] as [string | null, object, string[]][])("engine %j", (id, helpers, want) => {
    expect(engineChatModels(engines, id, helpers)).toEqual(want);
  });
  test("a model is kept when the list has it in any form, else the first is picked", () => {
    expect(pickModel("chat", ["x@velmora", "chat@velmora"])).toBe("chat@velmora");
    expect(pickModel("chat@edge", ["x@velmora", "chat@velmora"])).toBe("chat@velmora");
    expect(pickModel("gone", ["x@velmora", "chat@velmora"])).toBe("x@velmora");
    expect(pickModel(null, ["x@velmora"])).toBe("x@velmora");
    expect(pickModel("chat", [])).toBe("chat");
    expect(pickModel(null, [])).toBeNull();
    expect([sameHostedModel(" chat ", "chat"), sameHostedModel("a@x", "b@x"), sameHostedModel("a", "a@velmora"), sameHostedModel("a@velmora", " a ")]).toEqual([
      true,
      false,
      true,
      true,
    ]);
  });
  test("labels name the engine only when asked", () => {
    expect(hostedModelLabel("chat@velmora", "a", false)).toBe("chat (Velmora)");
    expect(hostedModelLabel("chat@velmora", "a", true)).toBe("chat (Velmora) (a)");
  });
});
