// Streamed POST throughput: a loopback server sends a 10 MB text body; the bridge's stream
// command reads it, cuts it into UTF-8 chunk events and hands each event to a channel sink that
// writes it as the shell does (JSON text on the reading thread, the script around it on a main
// thread of its own). The time of one stream ends when the last event has been handed over. The
// baseline is the curl program reading the same stream to /dev/null in the same run, timed by
// curl itself (its time_total: connection and transfer, not the start of the process). A
// separate, untimed run counts the socket reads of the client side against the chunk events
// sent. Every run checks that the whole body arrived, else it reports an error, not a figure.
// Run: bench/http/run.sh
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "../bench_checks.hpp"
#include "fakes/loopback_http.hpp"
#include "bridge/bridge.hpp"
#include "velmora/core/json_dump.hpp"
#include "velmora/core/web_roots.hpp"
#include "http_bridge/commands.hpp"

using namespace velmora;
using namespace velmora::bridge;

namespace {

// Client-side reads from the fake server, counted only while a counting run is on.
std::atomic<bool> g_count_reads{false};
std::atomic<uint16_t> g_server_port{0};
std::atomic<uint64_t> g_reads{0};

}  // namespace

// Every recv of the process passes here (the HTTP client calls it for plain connections);
// a read that returned data on a socket whose peer is the fake server counts.
extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  using Fn = ssize_t (*)(int, void*, size_t, int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "recv"));
  const ssize_t r = real(fd, buf, n, flags);
  if (r > 0 && !(flags & MSG_PEEK) && g_count_reads.load(std::memory_order_relaxed)) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == g_server_port.load())
      ++g_reads;
  }
  return r;
}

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

// Does with each event what the shell does: the reading thread writes it with its index as
// JSON text for the page and hands that to the main thread (here a thread of the sink), which
// wraps it in the script that calls the page's channel callback.
class PageSink : public ChannelSink {
 public:
  PageSink() : main_([this] { run(); }) {}
  ~PageSink() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    main_.join();
  }

  std::expected<void, std::string> deliver(uint64_t channel_id, const nlohmann::ordered_json& message) override {
    std::string payload = "{\"index\":" + std::to_string(index_++) + ",\"message\":";
    core::append_for_script(payload, message);
    payload += '}';
    if (message.at("type") == "chunk") {
      ++chunks_;
      data_bytes_ += message.at("data").get_ref<const std::string&>().size();
    }
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(channel_id, std::move(payload));
      ++delivered_;
    }
    cv_.notify_all();
    return {};
  }

  // Waits until the main thread has handed every delivered event to the page.
  void drain() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return written_ == delivered_; });
  }

  uint64_t events_ = 0, chunks_ = 0, bytes_ = 0, data_bytes_ = 0;

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [channel_id, payload] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      std::string script = "window.__VELMORA_INTERNALS__&&window.__VELMORA_INTERNALS__.__run(" +
                           std::to_string(channel_id) + "," + payload + ")";
      benchmark::DoNotOptimize(script.data());
      lock.lock();
      bytes_ += script.size();
      ++events_;
      ++written_;
      cv_.notify_all();
    }
  }

  uint64_t index_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, std::string>> queue_;
  uint64_t delivered_ = 0, written_ = 0;
  bool stopping_ = false;
  std::thread main_;
};

struct StreamRunner {
  std::shared_ptr<http_bridge::HttpBridgeConfig> config = std::make_shared<http_bridge::HttpBridgeConfig>();
  AppHandle app{"app.velmora.bench", "Velmora", "0.28.1", std::nullopt, std::nullopt, std::nullopt};
  StateTable states;
  std::unique_ptr<Dispatcher> dispatcher;
  uint64_t n = 0;

  StreamRunner() {
    config->trust_pem = std::string(core::web_roots_pem());
    config->env = [](const char*) { return std::optional<std::string>(); };
    CommandTable table;
    http_bridge::register_commands(table, config);
    dispatcher = std::make_unique<Dispatcher>(std::move(table), &app, &states);
  }

  // One whole stream; the sink holds what reached the page. Fails unless every byte of the body
  // reached the page as chunk text.
  CommandResult run(const std::shared_ptr<PageSink>& sink) {
    std::promise<CommandResult> p;
    Json args{{"req", {{"url", server().url("/stream")}, {"headers", Json::object()}, {"body", "{}"}}},
              {"requestId", "bench-" + std::to_string(n++)},
              {"onEvent", "__CHANNEL__:1"}};
    dispatcher->dispatch({"vrim_client_http_post_stream", args, sink, [&](CommandResult r) { p.set_value(std::move(r)); }});
    auto result = p.get_future().get();
    sink->drain();
    if (result && sink->data_bytes_ != kBody)
      return std::unexpected("the page received " + std::to_string(sink->data_bytes_) + " of " + std::to_string(kBody) +
                             " bytes");
    return result;
  }
};

void BM_BridgeStream(benchmark::State& state) {
  StreamRunner runner;
  uint64_t events = 0;
  for (auto _ : state) {
    auto sink = std::make_shared<PageSink>();
    if (auto r = runner.run(sink); !r) state.SkipWithError(r.error().c_str());
    events += sink->events_;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBody));
  state.counters["events_per_s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
  state.counters["events_per_stream"] = double(events) / double(state.iterations());
}

// Untimed: socket reads of the client against the chunk events they gave (at most one each).
void BM_ChunkEventsPerRead(benchmark::State& state) {
  StreamRunner runner;
  g_server_port = server().port();
  uint64_t reads = 0, chunks = 0;
  for (auto _ : state) {
    auto sink = std::make_shared<PageSink>();
    g_reads = 0;
    g_count_reads = true;
    auto r = runner.run(sink);
    g_count_reads = false;
    if (!r) state.SkipWithError(r.error().c_str());
    reads += g_reads.load();
    chunks += sink->chunks_;
  }
  state.counters["reads_per_stream"] = double(reads) / double(state.iterations());
  state.counters["chunk_events_per_stream"] = double(chunks) / double(state.iterations());
  state.counters["chunk_events_per_read"] = reads ? double(chunks) / double(reads) : 0.0;
}

// curl's own transfer time for the same stream: each run is one curl process, and the time
// counted is the time_total it reports (connection and transfer), not its start-up.
void BM_CurlTransfer(benchmark::State& state) {
  const std::string command = "curl -s -o /dev/null --noproxy '*' -X POST --data '{}' -w '%{time_total} %{size_download} "
                              "%{http_code}' '" + server().url("/stream") + "'";
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    char out[128] = {};
    const size_t n = p ? std::fread(out, 1, sizeof out - 1, p) : 0;
    const int status = p ? ::pclose(p) : -1;
    double seconds = 0;
    unsigned long long size = 0;
    int code = 0;
    if (status != 0 || n == 0 || std::sscanf(out, "%lf %llu %d", &seconds, &size, &code) != 3) {
      state.SkipWithError("the curl program failed or is not installed");
      break;
    }
    if (code != 200 || size != kBody) {
      state.SkipWithError(("curl received " + std::to_string(size) + " of " + std::to_string(kBody) + " bytes").c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBody));
}

// Serialising one chunk event for the page: the library's dump() against the shell's writer.
std::string sample_chunk() {
  std::string s;
  while (s.size() < 16 * 1024) s += "data: {\"delta\":\"h\xC3\xA9llo w\xC3\xB6rld \xE2\x82\xAC\"}\n\n";
  return s;
}

void BM_ChunkEventDump(benchmark::State& state) {
  const nlohmann::json event{{"index", 1}, {"message", {{"type", "chunk"}, {"data", sample_chunk()}}}};
  size_t n = 0;
  for (auto _ : state) {
    std::string out = state.range(0) ? core::dump_for_script(event)
                                  : event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    n += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * sample_chunk().size()));
}

}  // namespace

BENCHMARK(BM_ChunkEventDump)->Arg(0)->Arg(1);
BENCHMARK(BM_ChunkEventsPerRead)->Iterations(5);
BENCHMARK(BM_BridgeStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_CurlTransfer)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0)->Repetitions(7)->ReportAggregatesOnly(true);
VELMORA_BENCH_MAIN()
