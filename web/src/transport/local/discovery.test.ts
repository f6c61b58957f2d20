import http from "node:http";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startFakeModelServer, type FakeModelServer } from "../../../../tests/fakes/local-model-server.mjs";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { installNativeHttpHandlers } from "../../test/localModelBridge";
import { fetchLocalHttpClient, setLocalHttpClient, type LocalHttpClient } from "./localHttp";
import {
  availabilityFromEndpoints,
  chooseLocalBaseUrl,
  discoverLocalEndpoints,
  probeLocalEndpoint,
  refreshLocalInferenceAvailability,
} from "./discovery";
import { endpointLabel, isLocalInferenceHost, isLocalInferenceUrl, localChatApi, writeLocalBaseUrl } from "./endpoints";
import { listLocalModels } from "./models";

let ollama: FakeModelServer;
let lmstudio: FakeModelServer;
let silent: http.Server;
let silentUrl: string;
let closedUrl: string;

beforeAll(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama" });
  lmstudio = await startFakeModelServer({ flavor: "lmstudio" });
  silent = http.createServer(() => {
    /* never answers */
  });
  await new Promise<void>((r) => silent.listen(0, "127.0.0.1", () => r()));
  silentUrl = `http://127.0.0.1:${(silent.address() as { port: number }).port}`;
  const gone = await startFakeModelServer({ flavor: "vllm" });
  closedUrl = gone.url;
  await gone.close();
});

afterAll(async () => {
  await ollama.close();
  await lmstudio.close();
  silent.closeAllConnections();
  await new Promise((r) => silent.close(r));
});

afterEach(() => {
  setLocalHttpClient(null);
  localStorage.clear();
});

/** The web view's fetch with the four well-known loopback servers mapped onto fake ports. */
function mappedClient(map: Record<string, string>): LocalHttpClient {
  const inner = fetchLocalHttpClient();
  const remap = (url: string) => {
    for (const [from, to] of Object.entries(map)) if (url.startsWith(from + "/")) return to + url.slice(from.length);
    for (const port of ["11434", "8000", "1234", "8080"]) if (url.startsWith(`http://127.0.0.1:${port}/`)) return closedUrl + url.slice(22 + port.length - 5);
    return url;
  };
  return {
    get: (url, o) => inner.get(remap(url), o),
    postJson: (url, b, o) => inner.postJson(remap(url), b, o),
  };
}

describe("local host and URL rules", () => {
  it.each([
    ["localhost", true],
    ["printer.local", true],
    ["172.16.0.1", true],
    ["172.31.255.255", true],
    ["172.15.0.1", false],
    ["172.32.0.1", false],
    ["224.0.0.1", false],
    ["203.0.113.5", false],
    ["[fe80::1]", true],
    ["::1", true],
    ["10.0.0.256", false],
    ["example.com", false],
  ])("isLocalInferenceHost(%j) = %s", (host, expected) => {
    expect(isLocalInferenceHost(host)).toBe(expected);
  });

  it.each([
    ["http://[fe80::1]:8000/", true],
    ["  http://192.168.1.20:11434  ", true],
    ["http://user:pw@127.0.0.1:11434", false],
    // Each part the rule reads, one at a time, beside the nearest address it allows.
    ["http://127.0.0.1:11434", true],
    ["http://user@127.0.0.1:11434", false],
    ["http://:pw@127.0.0.1:11434", false],
    ["http://@127.0.0.1:11434", true],
    ["https://127.0.0.1:11434", true],
    ["ftp://localhost", false],
    ["ws://127.0.0.1:11434", false],
    ["file:///127.0.0.1", false],
    ["http://127.0.0.1:1", true],
    ["http://127.0.0.1:65535", true],
    ["http://127.0.0.1:65536", false],
    ["http://127.0.0.1:0", false],
    ["http://127.0.0.1", true],
    ["http://203.0.113.5:11434", false],
    ["http://127.0.0.1.example.com:11434", false],
    ["not a url", false],
    ["", false],
  ])("isLocalInferenceUrl(%j) = %s", (url, expected) => {
    expect(isLocalInferenceUrl(url)).toBe(expected);
  });

  it("labels a base by the known server, else by its host", () => {
    expect(endpointLabel("http://127.0.0.1:1234")).toBe("LM Studio");
    expect(endpointLabel("http://192.168.1.20:11434")).toBe("192.168.1.20:11434");
    expect(endpointLabel("garbage")).toBe("Local");
  });

  it.each([
    ["http://127.0.0.1:11434", "ollama", "ollama"],
    ["http://127.0.0.1:1234", "local", "openai"],
    ["http://192.168.1.9:8080", "local", "openai"],
    ["http://192.168.1.9:8000", "vllm", "openai"],
    ["http://127.0.0.1:8080", undefined, "openai"],
    ["http://localhost:11434", undefined, "ollama"],
  ])("chat API for %s with provider %s is %s", (base, provider, api) => {
    expect(localChatApi(base, provider)).toBe(api);
  });
});

describe("probe and discovery", () => {
  it("answers true for an Ollama list, a 404 then an OpenAI list, false otherwise", async () => {
    setLocalHttpClient(fetchLocalHttpClient());
    const vllm = await startFakeModelServer({ flavor: "vllm" });
    try {
      expect(await probeLocalEndpoint(ollama.url + "/")).toBe(true);
      expect(await probeLocalEndpoint(vllm.url)).toBe(true);
      expect(vllm.requests.map((r) => r.path)).toEqual(["/api/tags", "/v1/models"]);
      expect(await probeLocalEndpoint(closedUrl)).toBe(false);
      expect(await probeLocalEndpoint(silentUrl, { timeoutMs: 150 })).toBe(false);
      const aborted = new AbortController();
      aborted.abort();
      expect(await probeLocalEndpoint(ollama.url, { signal: aborted.signal })).toBe(false);
    } finally {
      await vllm.close();
    }
  });

  it("probes the known servers in table order and honours the stored endpoint choice", async () => {
    setLocalHttpClient(mappedClient({ "http://127.0.0.1:11434": ollama.url, "http://127.0.0.1:1234": lmstudio.url }));
    const { endpoints, availability } = await refreshLocalInferenceAvailability();
    expect(endpoints).toEqual([
      { endpointId: "ollama-11434", label: "Ollama", baseUrl: "http://127.0.0.1:11434" },
      { endpointId: "lmstudio-1234", label: "LM Studio", baseUrl: "http://127.0.0.1:1234" },
    ]);
    expect(availability).toEqual({ available: true, baseUrl: "http://127.0.0.1:11434", source: "discovered", endpointId: "ollama-11434" });
    expect(chooseLocalBaseUrl(endpoints, null, availability)).toBe("http://127.0.0.1:11434");
    expect(chooseLocalBaseUrl(endpoints, " lmstudio-1234 ", availability)).toBe("http://127.0.0.1:1234");
    expect(chooseLocalBaseUrl(endpoints, "gone", availability)).toBe("http://127.0.0.1:11434");
  });

  it("probes a stored base alone: unreachable means nothing is available", async () => {
    setLocalHttpClient(mappedClient({ "http://127.0.0.1:11434": ollama.url }));
    writeLocalBaseUrl(closedUrl);
    expect(await discoverLocalEndpoints()).toEqual([]);
    writeLocalBaseUrl(ollama.url);
    const found = await discoverLocalEndpoints();
    expect(found).toEqual([{ endpointId: "configured", label: ollama.url.slice(7), baseUrl: ollama.url }]);
    expect(availabilityFromEndpoints(found, true).source).toBe("configured");
    expect(availabilityFromEndpoints([], true)).toEqual({ available: false, baseUrl: null, source: "none" });
  });
});

describe("inside the desktop program", () => {
  let shell: FakeShell;
  afterEach(() => shell?.uninstall());

  it("reaches a default Ollama that refuses the page's origin, by carrying probes and lists natively", async () => {
    // What the web view itself would send from the embedded interface's origin:
    const refused = await fetch(`${ollama.url}/api/tags`, { headers: { Origin: "velmora://localhost" } });
    expect(refused.status).toBe(403);

    shell = installFakeShell();
    installNativeHttpHandlers(shell);
    const before = ollama.requests.length;
    expect(await probeLocalEndpoint(ollama.url)).toBe(true);
    const listing = await listLocalModels(ollama.url, undefined, { preferLocalOllama: true });
    expect(listing).toEqual({ models: ["llama3.2:3b", "llava:13b", "qwen3:8b"], modelProvider: "ollama" });
    const carried = ollama.requests.slice(before);
    expect(carried.map((r) => r.path)).toEqual(["/api/tags", "/api/tags"]);
    expect(carried.every((r) => r.headers.origin === undefined)).toBe(true);
    const gets = shell.calls.filter((c) => c.cmd === "vrim_client_http_get").map((c) => c.args.req);
    expect(gets[0]).toEqual({ url: `${ollama.url}/api/tags`, allowPrivate: true, timeoutMs: 2500 });
  });
});
