// Streamed POST throughput: a loopback server sends a 10 MB text body; the bridge's stream
// command reads it, cuts it into UTF-8 chunk events and hands each event, serialised as the
// shell sends it to the page, to a channel sink. The baseline is the curl program reading the
// same stream to /dev/null in the same run. Run: build/test/bench/http/bench_http_stream
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <future>

#include "fakes/loopback_http.hpp"
#include "lib/bridge.hpp"
#include "velmora/core/json_dump.hpp"
#include "velmora/core/web_roots.hpp"
#include "vrim_client/http_commands.hpp"

extern char** environ;

using namespace velmora;

namespace {

constexpr size_t kBody = 10 * 1000 * 1000;

// Serves `kBody` bytes of mixed ASCII and multi-byte text in 64 KiB writes.
fakes::LoopbackHttpServer& server() {
  static fakes::LoopbackHttpServer s([](const fakes::FakeRequest&, fakes::FakeConnection& c) {
    std::string block;
    while (block.size() < 64 * 1024) block += "data: {\"delta\":\"h\xC3\xA9llo w\xC3\xB6rld \xE2\x82\xAC\"}\n\n";
    c.head(200, {{"Content-Type", "text/event-stream"}, {"Content-Length", std::to_string(kBody)}});
    size_t sent = 0;
    while (sent < kBody) {
      size_t n = std::min(block.size(), kBody - sent);
      if (!c.write(std::string_view(block).substr(0, n))) return;
      sent += n;
    }
  });
  return s;
}

// Serialises each event the way the shell hands it to the page and counts it.
class PageSink : public ChannelSink {
 public:
  std::expected<void, std::string> deliver(uint64_t, const nlohmann::json& message) override {
    std::string payload = "{\"index\":" + std::to_string(index_++) + ",\"message\":";
    core::append_compact(payload, message);
    payload += '}';
    bytes_ += payload.size();
    ++events_;
    return {};
  }
  uint64_t events_ = 0, bytes_ = 0, index_ = 0;
};

void BM_BridgeStream(benchmark::State& state) {
  auto config = std::make_shared<vrim_http::HttpBridgeConfig>();
  config->trust_pem = std::string(core::web_roots_pem());
  config->env = [](const char*) { return std::optional<std::string>(); };
  CommandTable table;
  register_vrim_http_commands(table, config);
  AppHandle app{"app.velmora.bench", "Velmora", "0.28.1", std::nullopt, std::nullopt, std::nullopt};
  StateTable states;
  Dispatcher dispatcher(std::move(table), &app, &states);
  uint64_t events = 0, n = 0;
  for (auto _ : state) {
    auto sink = std::make_shared<PageSink>();
    std::promise<CommandResult> p;
    Json args{{"req", {{"url", server().url("/stream")}, {"headers", Json::object()}, {"body", "{}"}}},
              {"requestId", "bench-" + std::to_string(n++)},
              {"onEvent", "__CHANNEL__:1"}};
    dispatcher.dispatch({"vrim_client_http_post_stream", args, sink, [&](CommandResult r) { p.set_value(std::move(r)); }});
    auto r = p.get_future().get();
    if (!r) state.SkipWithError(r.error().c_str());
    events += sink->events_;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBody));
  state.counters["events_per_s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
  state.counters["events_per_stream"] = double(events) / double(state.iterations());
}

void BM_CurlProgramToDevNull(benchmark::State& state) {
  std::string url = server().url("/stream");
  for (auto _ : state) {
    const char* argv[] = {"curl", "-s", "-o", "/dev/null", "--noproxy", "*", "-X", "POST", "--data", "{}", url.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("the curl program is not installed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBody));
}

// Serialising one chunk event for the page: the library's dump() against the fast writer.
std::string sample_chunk() {
  std::string s;
  while (s.size() < 16 * 1024) s += "data: {\"delta\":\"h\xC3\xA9llo w\xC3\xB6rld \xE2\x82\xAC\"}\n\n";
  return s;
}

void BM_ChunkEventDump(benchmark::State& state) {
  const nlohmann::json event{{"index", 1}, {"message", {{"type", "chunk"}, {"data", sample_chunk()}}}};
  size_t n = 0;
  for (auto _ : state) {
    std::string out = state.range(0) ? core::dump_compact(event) : event.dump();
    n += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * sample_chunk().size()));
}

}  // namespace

BENCHMARK(BM_ChunkEventDump)->Arg(0)->Arg(1);
BENCHMARK(BM_BridgeStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_CurlProgramToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
