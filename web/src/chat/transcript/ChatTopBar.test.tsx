import { describe, expect, test, vi } from "vitest";
import { fireEvent, render } from "@testing-library/react";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { translate } from "../../i18n/translate";
import { ChatTopBar, buildModelList } from "./ChatTopBar";
import type { ChatTopBarProps } from "./types";

const t = (key: string, values?: Record<string, string | number>) => translate("en", key, values);

const base: ChatTopBarProps = {
  route: "local",
  chatModels: [],
  chatModel: null,
  chatModelProvider: "ollama",
  chatApiError: null,
  chatApiBase: "http://127.0.0.1:11434",
  onSelectModel: () => undefined,
  onRefresh: () => undefined,
  onOpenHelp: () => undefined,
};

describe("model list", () => {
  test.each<[string, Partial<ChatTopBarProps>, string[], string, boolean, string]>([
    ["local models with a vision mark", { chatModels: ["llava:7b", "qwen3:8b"], chatModel: "qwen3:8b", modelCatalog: [{ id: "llava:7b", capabilities: ["completion", "vision"] }] }, ["llava:7b (Ollama) · vision", "qwen3:8b (Ollama)"], "qwen3:8b", false, "http://127.0.0.1:11434"],
    ["local, empty", {}, ["No models"], "", true, "http://127.0.0.1:11434"],
    ["local, unreachable", { chatApiError: "connection refused" }, ["Chat API unreachable"], "", true, "connection refused"],
    [
      "several local servers",
      {
        chatModels: ["m"],
        chatModel: "m",
        localChatEndpointId: "b",
        localModelEntries: [
          { endpointId: "a", endpointLabel: "Ollama :11434", baseUrl: "http://127.0.0.1:11434", model: "m", modelProvider: "ollama" },
          { endpointId: "b", endpointLabel: "vLLM :8000", baseUrl: "http://127.0.0.1:8000", model: "m", modelProvider: "vllm" },
        ],
      },
      ["m (Ollama :11434)", "m (vLLM :8000)"],
      "b\u0000m",
      false,
      "http://127.0.0.1:11434",
    ],
    [
      "several engines, unhealthy ones left out",
      {
        route: "confidential",
        chatModel: "llama@v2",
        confidentialEngineId: "e2",
        confidentialEngines: [
          { engine_id: "e2", models: ["llama@v2"], healthy: true },
          { engine_id: "e1", models: ["qwen"], healthy: true },
          { engine_id: "e3", models: ["x"], healthy: false },
        ],
      },
      ["qwen (Velmora) (e1)", "llama (Velmora) (e2)"],
      "e2\u0000llama@v2",
      false,
      "Hosted AI with attested confidential compute",
    ],
    ["no engine chosen", { route: "confidential", confidentialEngines: [] }, ["Select an engine…"], "", true, "Select an engine…"],
    ["engine without models", { route: "confidential", confidentialEngineId: "e1", confidentialEngines: [{ engine_id: "e1", models: [], healthy: true }], confidentialEnginesError: "gateway down" }, ["No models on this engine"], "", true, "gateway down"],
  ])("%s", (_name, more, labels, value, disabled, title) => {
    const list = buildModelList({ ...base, ...more }, t);
    expect(list.options.map((o) => o.label)).toEqual(labels);
    expect(list.value).toBe(value);
    expect(list.disabled).toBe(disabled);
    expect(list.title).toBe(title);
  });

  test("choosing an (engine, model) pair sets both; help and refresh call back", () => {
    const onSelectEngineModel = vi.fn();
    const onRefresh = vi.fn();
    const onOpenHelp = vi.fn();
    const r = render(
      <LocaleProvider>
        <ChatTopBar
          {...base}
          route="confidential"
          confidentialEngineId="e1"
          chatModel="a"
          confidentialEngines={[
            { engine_id: "e1", models: ["a"], healthy: true },
            { engine_id: "e2", models: ["b"], healthy: true },
          ]}
          onSelectEngineModel={onSelectEngineModel}
          onRefresh={onRefresh}
          onOpenHelp={onOpenHelp}
        />
      </LocaleProvider>,
    );
    fireEvent.change(r.getByRole("combobox", { name: "Main chat model" }), { target: { value: "e2\u0000b" } });
    expect(onSelectEngineModel).toHaveBeenCalledWith("e2", "b");
    fireEvent.click(r.getByRole("button", { name: "Refresh model list" }));
    fireEvent.click(r.getByRole("button", { name: "Open help" }));
    expect([onRefresh.mock.calls.length, onOpenHelp.mock.calls.length]).toEqual([1, 1]);
  });
});
