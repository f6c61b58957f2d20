// The chosen engine and its models: the stored choice, the engine's model list without the
// helper models, the model kept or picked, the engine chosen when there is only one, and the
// (engine, model) pair chosen among several.
import { afterEach, describe, expect, test } from "vitest";
import {
  CONFIDENTIAL_ENGINE_KEY,
  chooseEnginePair,
  engineChatModels,
  healthyEnginePairs,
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

describe("the pair chosen among several engines", () => {
  // Listed out of order on purpose: the pairs go by engine id, then by model.
  const engines: ConfidentialEngine[] = [
    { engine_id: "b", models: ["y", "x"] },
    { engine_id: "a", models: ["z", "w"], healthy: true },
    { engine_id: "c", models: ["k"], healthy: false },
    { engine_id: "d", model_catalog: [{ id: "only-in-catalogue" }] },
    { engine_id: "e", models: ["v"] },
  ];
  const first = { engine: "a", model: "w" };

  test("every model of every healthy engine, by engine id and then model", () => {
    expect(healthyEnginePairs(engines)).toEqual([
      { engine: "a", model: "w" },
      { engine: "a", model: "z" },
      { engine: "b", model: "x" },
      { engine: "b", model: "y" },
      { engine: "e", model: "v" },
    ]);
    // Models of one engine listed in order stay in order; a model name does not outrank an engine id.
    expect(healthyEnginePairs([{ engine_id: "a", models: ["b", "a"] }, { engine_id: "b", models: ["a", "c"] }])).toEqual([
      { engine: "a", model: "a" },
      { engine: "a", model: "b" },
      { engine: "b", model: "a" },
      { engine: "b", model: "c" },
    ]);
  });

  test.each([
    ["the chosen pair", "b", "y", { engine: "b", model: "y" }],
    ["the chosen pair, the model in another hosted form", "b", "y@edge", { engine: "b", model: "y" }],
    ["the chosen pair of the last engine", "e", "v", { engine: "e", model: "v" }],
    ["a model the chosen engine does not offer, another does", "a", "y", first],
    ["the chosen pair on an unhealthy engine", "c", "k", first],
    ["a model only in a catalogue, which offers no pair", "d", "only-in-catalogue", first],
    ["an engine no longer listed", "gone", "y", first],
    ["an engine and no model", "b", null, first],
    ["a model and no engine", null, "y", first],
    ["an empty engine id", "", "y", first],
  ] as [string, string | null, string | null, { engine: string; model: string }][])("%s", (_name, engineId, model, want) => {
    expect(chooseEnginePair(engines, engineId, model)).toEqual(want);
  });

  test.each([
    ["no engine", []],
    ["only an unhealthy engine", [{ engine_id: "c", models: ["k"], healthy: false }]],
    ["a healthy engine without models", [{ engine_id: "a" }, { engine_id: "b", models: [] }]],
  ] as [string, ConfidentialEngine[]][])("no pair with %s", (_name, list) => {
    expect(healthyEnginePairs(list)).toEqual([]);
    expect(chooseEnginePair(list, "c", "k")).toBeNull();
  });
});
