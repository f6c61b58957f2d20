import { afterEach, describe, expect, test } from "vitest";
import {
  checkLocalChatApiBase,
  chatModelForRoute,
  effectiveOutputBudget,
  effectiveStreamIdleTimeout,
  effectiveTaskModelId,
  filterHelperModels,
  normalizeLocalChatApiBase,
  readChatModelSlots,
  readLocalChatApiBase,
  readOutputBudgetOverride,
  readStreamIdleOverride,
  readTaskModelSlots,
  readThinkingMode,
  rememberServerTaskModel,
  resolveTaskModelOverride,
  serverTaskModelDefault,
  setChatModelForRoute,
  setTaskModelOverride,
  taskModelConfigFor,
  writeLocalChatApiBase,
  writeOutputBudgetOverride,
  writeStreamIdleOverride,
  writeThinkingMode,
} from "./chatSettings";

afterEach(() => localStorage.clear());

describe("route slot records and their migration", () => {
  test.each([
    { legacyKey: "velmora.chat.model", legacy: " llama3:8b ", read: readChatModelSlots, want: { local: "llama3:8b" }, key: "velmora.chat.model.v2" },
    { legacyKey: "velmora.chat.model", legacy: "qwen/qwen3@velmora", read: readChatModelSlots, want: { confidential: "qwen/qwen3@velmora" }, key: "velmora.chat.model.v2" },
    { legacyKey: "velmora.chat.model", legacy: "m@1", read: readChatModelSlots, want: { confidential: "m@1" }, key: "velmora.chat.model.v2" },
    { legacyKey: "velmora.taskModel", legacy: "llama3:8b", read: readTaskModelSlots, want: { confidential: "llama3:8b" }, key: "velmora.taskModel.v2" },
  ])("legacy $legacy under $legacyKey", ({ legacyKey, legacy, read, want, key }) => {
    localStorage.setItem(legacyKey, legacy);
    expect(read()).toEqual(want);
    expect(JSON.parse(localStorage.getItem(key)!)).toEqual(want);
    expect(localStorage.getItem(legacyKey)).toBe(legacy);
  });

  test("the versioned key wins; a bad versioned text reads empty and stays until the next write", () => {
    localStorage.setItem("velmora.chat.model", "legacy");
    localStorage.setItem("velmora.chat.model.v2", '{"local":"  a  ","confidential":"   ","x":1}');
    expect(readChatModelSlots()).toEqual({ local: "a" });
    localStorage.setItem("velmora.chat.model.v2", "[1,2]");
    expect(readChatModelSlots()).toEqual({});
    expect(localStorage.getItem("velmora.chat.model.v2")).toBe("[1,2]");
    setChatModelForRoute("confidential", " hosted/m ");
    expect(localStorage.getItem("velmora.chat.model.v2")).toBe('{"confidential":"hosted/m"}');
  });

  test("setting a blank slot removes it; empty slots write an empty object; order is local, confidential", () => {
    setTaskModelOverride("confidential", "c");
    setTaskModelOverride("local", "l");
    expect(localStorage.getItem("velmora.taskModel.v2")).toBe('{"local":"l","confidential":"c"}');
    setTaskModelOverride("local", "  ");
    setTaskModelOverride("confidential", null);
    expect(localStorage.getItem("velmora.taskModel.v2")).toBe("{}");
    expect(chatModelForRoute("local")).toBeUndefined();
  });
});

describe("background model", () => {
  test("server default falls back to the build default", () => {
    expect(serverTaskModelDefault()).toBe("google/gemma-4-E4B-it");
    rememberServerTaskModel("  srv/model ");
    expect(serverTaskModelDefault()).toBe("srv/model");
    expect(effectiveTaskModelId("  ")).toBe("google/gemma-4-E4B-it");
    expect(effectiveTaskModelId(" x ")).toBe("x");
  });

  test("task model config takes the chat's own model", () => {
    expect(taskModelConfigFor({ mainChatModel: " ", fallbackLocalChatModel: " l ", localInference: true })).toEqual({ taskModel: "l", preferLocalOllama: true });
    expect(taskModelConfigFor({ localInference: false })).toEqual({ taskModel: "", preferLocalOllama: false });
  });

  test.each([
    { route: "local", override: " ", list: ["a"], def: "d", next: undefined, notice: undefined },
    { route: "local", override: "gone", list: [], def: "d", next: "gone", notice: undefined },
    { route: "local", override: "a", list: ["a", "b"], def: "d", next: "a", notice: undefined },
    {
      route: "local", override: "gone", list: ["a"], def: "d", next: undefined,
      notice: "Local helper “gone” is no longer on this device. Pick another model under Settings → Models → Background.",
    },
    {
      route: "confidential", override: "gone", list: ["a"], def: "srv", next: undefined,
      notice: "Task model “gone” is no longer available. Switched to server default (srv).",
    },
    {
      route: "confidential", override: "gone", list: ["a"], def: "", next: undefined,
      notice: "Task model “gone” is no longer available. Your choice was cleared — set a server default in /api/config or pick another model when the API is reachable.",
    },
  ] as const)("resolve $route override '$override' against $list", ({ route, override, list, def, next, notice }) => {
    expect(resolveTaskModelOverride(route, override, list, def)).toEqual({ nextOverride: next, notice });
  });
});

describe("helper-model filter", () => {
  test("removes guard, background and embedding models", () => {
    const ids = [
      "qwen3guard:0.6b", "org/Qwen3Guard-8B", "llama-guard-3", "guardian-7b", "nomic-embed-text-embedding",
      "llama3:8b", "my-guard-model@x", "gemma@v2", "task/base", "emb-small@2", "chat-model",
    ];
    expect(filterHelperModels(ids, "my-guard-model", "gemma", "emb-small")).toEqual(["guardian-7b", "llama3:8b", "task/base", "chat-model"]);
    expect(filterHelperModels(["task/base@1", "task/base"], undefined, "task/base@1")).toEqual([]);
  });
});

describe("local model-server base", () => {
  test.each([
    ["http\uFF1A//127.0.0.1\uFF1A11434\uFF0F", "http://127.0.0.1:11434"],
    ["  http://localhost:11434/v1/ ", "http://localhost:11434/v1"],
    ["http://10.0.0.5 :8000", "http://10.0.0.5:8000"],
    ["ftp://localhost", undefined],
    ["localhost:11434", undefined],
    ["", undefined],
  ])("normalise %j", (text, want) => {
    expect(normalizeLocalChatApiBase(text)).toBe(want);
  });

  test.each([
    ["not a url", "invalid_url"],
    ["ftp://127.0.0.1", "scheme_not_allowed"],
    ["http://u:p@127.0.0.1:11434", "credentials_in_url"],
    // One part changed at a time from an allowed base: a user name alone, a password alone.
    ["http://127.0.0.1:11434", true],
    ["http://user@127.0.0.1:11434", "credentials_in_url"],
    ["http://:p@127.0.0.1:11434", "credentials_in_url"],
    ["https://127.0.0.1:11434", true],
    ["ws://127.0.0.1:11434", "scheme_not_allowed"],
    ["http://127.0.0.1:1", true],
    ["http://127.0.0.1:65535", true],
    ["http://127.0.0.1:65536", "invalid_url"],
    ["http://127.0.0.1:0", "invalid_port"],
    ["http://127.0.0.1.example.com:11434", "remote_host_not_allowed"],
    ["https://models.example.com", "remote_host_not_allowed"],
    ["http://[fe80::1]:8000/", true],
    ["http://192.168.1.20:1234", true],
  ])("check %s", (text, want) => {
    const r = checkLocalChatApiBase(text);
    if (want === true) expect(r.ok).toBe(true);
    else expect(r).toEqual({ ok: false, reason: want });
  });

  test("a remote base is not stored; a malformed stored base is deleted on read", () => {
    writeLocalChatApiBase("https://models.example.com");
    expect(localStorage.getItem("velmora.chatApi.baseUrl")).toBeNull();
    writeLocalChatApiBase("http://127.0.0.1:8080/");
    expect(localStorage.getItem("velmora.chatApi.baseUrl")).toBe("http://127.0.0.1:8080");
    localStorage.setItem("velmora.chatApi.baseUrl", "http://evil.example.com");
    expect(readLocalChatApiBase()).toBeUndefined();
    expect(localStorage.getItem("velmora.chatApi.baseUrl")).toBeNull();
  });
});

describe("numeric limits and thinking mode", () => {
  test.each([
    ["100", 256, 256],
    ["99999", 32768, 32768],
    ["1000.9", 1000, 1000],
    ["0", undefined, 16384],
    ["-5", undefined, 16384],
    ["abc", undefined, 16384],
    [null, undefined, 16384],
  ])("output budget stored %s", (stored, override, effective) => {
    if (stored !== null) localStorage.setItem("velmora.chat.numPredict", stored);
    expect(readOutputBudgetOverride()).toBe(override);
    expect(effectiveOutputBudget()).toBe(effective);
  });

  test.each([
    ["1000", 30000],
    ["9000000", 7200000],
    ["45000.5", 45000],
    [null, 300000],
  ])("idle timeout stored %s", (stored, effective) => {
    if (stored !== null) localStorage.setItem("velmora.chat.streamTimeoutMs", stored);
    expect(effectiveStreamIdleTimeout()).toBe(effective);
  });

  test("writes store clamped values and clear the key otherwise", () => {
    writeOutputBudgetOverride(10);
    expect(localStorage.getItem("velmora.chat.numPredict")).toBe("256");
    writeOutputBudgetOverride(null);
    expect(localStorage.getItem("velmora.chat.numPredict")).toBeNull();
    writeStreamIdleOverride(10_000_000);
    expect(readStreamIdleOverride()).toBe(7_200_000);
    writeStreamIdleOverride(Number.NaN);
    expect(localStorage.getItem("velmora.chat.streamTimeoutMs")).toBeNull();
  });

  test.each([
    [null, "auto"], ["", "auto"], ["auto", "auto"], ["maybe", "auto"],
    ["1", "on"], ["true", "on"], ["on", "on"],
    ["0", "off"], ["false", "off"], ["off", "off"],
  ])("thinking mode stored %s reads %s", (stored, want) => {
    if (stored !== null) localStorage.setItem("velmora.chat.enableThinking", stored);
    expect(readThinkingMode()).toBe(want);
  });

  test("thinking mode writes the three words", () => {
    writeThinkingMode("on");
    expect(localStorage.getItem("velmora.chat.enableThinking")).toBe("on");
  });
});

describe("storage that throws", () => {
  test("reads give defaults and writes are dropped", () => {
    const proto = Object.getPrototypeOf(localStorage) as Storage;
    const get = proto.getItem;
    const set = proto.setItem;
    proto.getItem = () => {
      throw new Error("SecurityError");
    };
    proto.setItem = () => {
      throw new Error("QuotaExceededError");
    };
    try {
      expect(effectiveOutputBudget()).toBe(16384);
      expect(readChatModelSlots()).toEqual({});
      expect(() => setChatModelForRoute("local", "x")).not.toThrow();
      expect(readThinkingMode()).toBe("auto");
    } finally {
      proto.getItem = get;
      proto.setItem = set;
    }
  });
});
