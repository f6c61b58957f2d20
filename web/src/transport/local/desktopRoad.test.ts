// The local road as the desktop program runs it: discovery and model lists carried by the
// native GET, chat through the native streaming POST and its event channel.
import { afterAll, afterEach, beforeAll, expect, it } from "vitest";
import { startFakeModelServer, type FakeModelServer } from "../../../../tests/fakes/local-model-server.mjs";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { installNativeHttpHandlers, installNativeStreamHandlers } from "../../test/localModelBridge";
import { THINKING_MARKER_BLOCK } from "../../models/thinking";
import { repetitionNotice } from "../guards/notices";
import { discoverLocalEndpoints } from "./discovery";
import { writeLocalBaseUrl } from "./endpoints";
import { listLocalModels } from "./models";
import { completeLocalTaskModel, streamLocalChat } from "./chatStream";

let ollama: FakeModelServer;
let vllm: FakeModelServer;
let shell: FakeShell;

beforeAll(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama", chunkSize: 3 });
  vllm = await startFakeModelServer({ flavor: "vllm", chunkSize: 5 });
});
afterAll(async () => {
  await ollama.close();
  await vllm.close();
});
afterEach(() => {
  shell.uninstall();
  localStorage.clear();
});

function desktop() {
  shell = installFakeShell();
  installNativeHttpHandlers(shell);
  installNativeStreamHandlers(shell);
}

it.each([
  ["ollama", () => ollama, "llama3.2:3b"],
  ["vllm", () => vllm, "Qwen/Qwen3-8B"],
])("discovers a %s server, lists its models and streams a reply with thinking", async (flavor, srv, model) => {
  desktop();
  writeLocalBaseUrl(srv().url);
  const [endpoint] = await discoverLocalEndpoints();
  expect(endpoint?.endpointId).toBe("configured");
  const listing = await listLocalModels(endpoint!.baseUrl, undefined, { preferLocalOllama: true });
  expect(listing.models).toContain(model);
  const deliveries: string[] = [];
  const result = await streamLocalChat({
    baseUrl: endpoint!.baseUrl,
    model,
    modelProvider: listing.modelProvider,
    messages: [{ role: "user", content: "Hello" }],
    preferLocalOllama: true,
    onDelta: (t) => {
      deliveries.push(t);
    },
  });
  expect(result.text).toBe(`The user greets me. I should answer briefly.${THINKING_MARKER_BLOCK}Hello from the fake ${flavor} server.`);
  expect(deliveries.at(-1)).toBe(result.text);
  expect(shell.calls.filter((c) => c.cmd === "vrim_client_http_post_stream")).toHaveLength(1);
  expect(srv().requests.every((r) => r.headers.origin === undefined)).toBe(true);
});

it("stops the native stream with one cancel when the send is aborted", async () => {
  desktop();
  ollama.setScript("llama3.2:3b", [{ content: "Start" }, { pauseMs: 3000 }, { content: " never" }]);
  const controller = new AbortController();
  const run = streamLocalChat({
    baseUrl: ollama.url,
    model: "llama3.2:3b",
    modelProvider: "ollama",
    messages: [{ role: "user", content: "Hello" }],
    preferLocalOllama: true,
    signal: controller.signal,
    onDelta: () => controller.abort(),
  });
  await expect(run).rejects.toMatchObject({ name: "AbortError" });
  expect(shell.calls.filter((c) => c.cmd === "vrim_client_http_post_stream_cancel")).toHaveLength(1);
  await expect.poll(() => ollama.state.lastStreamClosedEarly).toBe(true);
});

// The repetition guard stops reading a looping reply; the native stream must then be stopped
// as well (one cancel), or the server goes on generating into a connection nobody reads.
it.each([
  ["ollama", () => ollama, "llama3.2:3b"],
  ["vllm", () => vllm, "Qwen/Qwen3-8B"],
])("a looping %s reply cut by the repetition guard cancels the native stream once", async (flavor, srv, model) => {
  desktop();
  srv().setScript(model, [{ content: "Intro text here. " }, { content: "a", repeat: 200_000 }]);
  const result = await streamLocalChat({
    baseUrl: srv().url,
    model,
    modelProvider: flavor === "ollama" ? "ollama" : "vllm",
    messages: [{ role: "user", content: "Hello" }],
    preferLocalOllama: true,
    locale: "en",
  });
  expect(result.text).toBe("Intro text here." + repetitionNotice("en"));
  expect(shell.calls.filter((c) => c.cmd === "vrim_client_http_post_stream_cancel")).toHaveLength(1);
  await expect.poll(() => srv().state.lastStreamClosedEarly).toBe(true);
});

it("answers background requests through the native POST", async () => {
  desktop();
  const text = await completeLocalTaskModel({ baseUrl: ollama.url, model: "qwen3:8b", messages: [{ role: "user", content: "Title?" }], preferLocalOllama: true });
  expect(text).toBe("Hello from the fake ollama server.");
  expect(shell.calls.some((c) => c.cmd === "vrim_client_http_post")).toBe(true);
});
