// Chunk events per socket read of the streamed POST (untimed): a loopback server sends a 10 MB
// text body; the bridge's stream command reads it and cuts it into UTF-8 chunk events, which a
// counting sink takes; the client's socket reads are counted against the chunk events (at most
// one each). Every run checks that the whole body arrived as chunk text, else it reports an
// error. BM_StreamHead: the stream command's time from its dispatch to its "started" event on a
// server that answers at once, beside a plain socket's connect, request and response head (the
// bridge's own set-up is the difference). The stream's time into the real page is
// bench/http/run.sh's.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <unistd.h>
#include <future>
#include <mutex>

#include "../bench_checks.hpp"
#include "fakes/loopback_http.hpp"
#include "bridge/bridge.hpp"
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

// Counts what would reach the page.
class PageSink : public ChannelSink {
 public:
  std::expected<void, std::string> deliver(uint64_t, const nlohmann::ordered_json& message) override {
    if (message.at("type") == "chunk") {
      ++chunks_;
      data_bytes_ += message.at("data").get_ref<const std::string&>().size();
    }
    return {};
  }
  void drain() {}
  uint64_t chunks_ = 0, data_bytes_ = 0;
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

// A stream that answers at once: its head and one small event.
fakes::LoopbackHttpServer& quick_server() {
  static fakes::LoopbackHttpServer s([](const fakes::FakeRequest&, fakes::FakeConnection& c) {
    c.head(200, {{"Content-Type", "text/event-stream"}, {"Content-Length", "9"}});
    c.write("data: x\n\n");
  });
  return s;
}

// Notes when the "started" event reached it.
class HeadSink : public ChannelSink {
 public:
  std::expected<void, std::string> deliver(uint64_t, const nlohmann::ordered_json& message) override {
    if (message.at("type") == "started" && !started) started = std::chrono::steady_clock::now();
    return {};
  }
  std::optional<std::chrono::steady_clock::time_point> started;
};

// The stream command's time from its dispatch to its "started" event, beside a plain blocking
// socket's time from connect to the end of the same response head (what the client itself
// cannot be faster than). Timed by hand; the figures are medians of the iterations.
void BM_StreamHead(benchmark::State& state) {
  StreamRunner runner;
  const uint16_t port = quick_server().port();
  std::vector<double> command_ms, socket_ms;
  for (auto _ : state) {
    auto sink = std::make_shared<HeadSink>();
    std::promise<CommandResult> p;
    Json args{{"req", {{"url", quick_server().url("/quick")}, {"headers", Json::object()}, {"body", "{}"}}},
              {"requestId", "head-" + std::to_string(runner.n++)},
              {"onEvent", "__CHANNEL__:1"}};
    const auto t0 = std::chrono::steady_clock::now();
    runner.dispatcher->dispatch(
        {"vrim_client_http_post_stream", args, sink, [&](CommandResult r) { p.set_value(std::move(r)); }});
    auto r = p.get_future().get();
    if (!r || !sink->started) {
      state.SkipWithError(r ? "no started event" : r.error().c_str());
      break;
    }
    command_ms.push_back(std::chrono::duration<double, std::milli>(*sink->started - t0).count());

    const auto t1 = std::chrono::steady_clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string req =
          "POST /quick HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: 2\r\n\r\n{}";
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
    }
    const auto t2 = std::chrono::steady_clock::now();
    ::close(fd);
    if (got.find("\r\n\r\n") == std::string::npos) {
      state.SkipWithError("the plain socket got no response head");
      break;
    }
    socket_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["command_to_started_ms"] = median(command_ms);
  state.counters["socket_to_head_ms"] = median(socket_ms);
}

}  // namespace

BENCHMARK(BM_ChunkEventsPerRead)->Iterations(5);
BENCHMARK(BM_StreamHead)->Iterations(41);
VELMORA_BENCH_MAIN()
