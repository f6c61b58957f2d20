// The page fetches of a research-depth search: eight result pages (HTML, 200 KB each) fetched
// through the bridge's guarded GET command, as the interface asks for them (maxBytes 512,000,
// a 12 s timeout, private addresses refused), from an HTTPS server reached under a public-looking
// name routed to loopback with a test CA. Baseline: the curl program fetching the same eight
// URLs in parallel over the same route and CA, timed by curl itself (the largest time_total of
// its transfers, which all start together; not the start of the process). Both sides fetch all
// eight at once; the bridge is also timed four at a time, as the search's enrichment fetches.
// Every run checks that each page arrived whole.
// Run: bench/search/run.sh
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "../bench_checks.hpp"
#include "bridge/bridge.hpp"
#include "fakes/loopback_http.hpp"
#include "fakes/server_pki.hpp"
#include "http_bridge/commands.hpp"
#include "velmora/core/base64.hpp"

using namespace velmora;
using namespace velmora::bridge;

namespace {

constexpr size_t kPages = 8;
constexpr size_t kPageBytes = 200 * 1000;
constexpr const char* kHost = "pages.velmora.test";

const fakes::ServerPki& pki() {
  static const fakes::ServerPki p = fakes::ServerPki::make({kHost}, {});
  return p;
}

std::string page_body() {
  std::string s = "<!doctype html><html><head><title>Result</title></head><body>";
  while (s.size() < kPageBytes - 20) s += "<p>Search result text with some words in it.</p>\n";
  s.resize(kPageBytes - 14, ' ');
  s += "</body></html>";
  return s;
}

fakes::LoopbackHttpServer& server() {
  static fakes::LoopbackHttpServer s(
      [](const fakes::FakeRequest&, fakes::FakeConnection& c) {
        static const std::string body = page_body();
        c.head(200, {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", std::to_string(body.size())}});
        c.write(body);
      },
      fakes::LoopbackHttpServer::Tls{pki().server_cert_pem, pki().server_key_pem});
  return s;
}

std::string page_url(size_t i) { return std::string("https://") + kHost + "/pages/result-" + std::to_string(i); }

struct Fetcher {
  std::shared_ptr<http_bridge::HttpBridgeConfig> config = std::make_shared<http_bridge::HttpBridgeConfig>();
  AppHandle app{"app.velmora.bench", "Velmora", "0.28.1", std::nullopt, std::nullopt, std::nullopt};
  StateTable states;
  std::unique_ptr<Dispatcher> dispatcher;
  std::mutex dispatch_mutex;  // the shell dispatches from one thread; the workers take turns

  Fetcher() {
    config->trust_pem = pki().ca_cert_pem;
    config->env = [](const char*) { return std::optional<std::string>(); };
    config->routes = {std::string(kHost) + ":443:127.0.0.1:" + std::to_string(server().port())};
    CommandTable table;
    http_bridge::register_commands(table, config);
    dispatcher = std::make_unique<Dispatcher>(std::move(table), &app, &states);
  }

  // One guarded GET as the interface sends it; the decoded body's size, or why it failed.
  std::future<CommandResult> get(size_t i) {
    auto p = std::make_shared<std::promise<CommandResult>>();
    auto f = p->get_future();
    Json args{{"req", {{"url", page_url(i)}, {"maxBytes", 512000}, {"timeoutMs", 12000}, {"allowPrivate", false}, {"headers", Json::object()}}}};
    std::lock_guard lock(dispatch_mutex);
    dispatcher->dispatch({"vrim_client_http_get", args, nullptr, [p](CommandResult r) { p->set_value(std::move(r)); }});
    return f;
  }

  static std::optional<std::string> check(const CommandResult& r) {
    if (!r) return "a fetch failed: " + r.error();
    if (r->at("status") != 200) return "a fetch answered " + r->at("status").dump();
    const auto body = core::base64_decode(r->at("bodyBase64").get<std::string>());
    if (!body || body->size() != kPageBytes) return std::string("a page did not arrive whole");
    return std::nullopt;
  }

  // All eight pages, `width` at a time (workers taking the next page as the search's do).
  std::optional<std::string> run(size_t width) {
    std::atomic<size_t> next{0};
    std::vector<std::optional<std::string>> errors(width);
    std::vector<std::thread> workers;
    for (size_t w = 0; w < width; ++w)
      workers.emplace_back([&, w] {
        for (size_t i; (i = next++) < kPages;) {
          auto r = get(i).get();
          if (auto e = check(r)) errors[w] = e;
        }
      });
    for (auto& t : workers) t.join();
    for (auto& e : errors)
      if (e) return e;
    return std::nullopt;
  }
};

void BM_BridgeEightPages(benchmark::State& state) {
  Fetcher f;
  for (auto _ : state)
    if (auto e = f.run(size_t(state.range(0)))) {
      state.SkipWithError(e->c_str());
      break;
    }
  state.SetBytesProcessed(int64_t(state.iterations() * kPages * kPageBytes));
}

// curl fetching the same eight pages at once; the time is the largest of its transfers' own times.
void BM_CurlEightPages(benchmark::State& state) {
  const std::string ca = "/tmp/velmora-bench-search-ca-" + std::to_string(::getpid()) + ".pem";
  std::ofstream(ca) << pki().ca_cert_pem;
  std::ostringstream cmd;
  cmd << "curl -s -Z --parallel-immediate --parallel-max " << kPages << " --noproxy '*' --cacert " << ca << " --connect-to " << kHost
      << ":443:127.0.0.1:" << server().port() << " -w '%{time_total} %{size_download} %{http_code}\\n'";
  for (size_t i = 0; i < kPages; ++i) cmd << " -o /dev/null '" << page_url(i) << "'";
  const std::string command = cmd.str();
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    double longest = 0;
    size_t whole = 0;
    char line[256];
    while (p && std::fgets(line, sizeof line, p)) {
      double seconds = 0;
      unsigned long long size = 0;
      int code = 0;
      if (std::sscanf(line, "%lf %llu %d", &seconds, &size, &code) == 3 && code == 200 && size == kPageBytes) ++whole;
      longest = std::max(longest, seconds);
    }
    const int status = p ? ::pclose(p) : -1;
    if (status != 0 || whole != kPages) {
      state.SkipWithError("curl did not fetch every page whole (or is not installed)");
      break;
    }
    state.SetIterationTime(longest);
  }
  std::remove(ca.c_str());
  state.SetBytesProcessed(int64_t(state.iterations() * kPages * kPageBytes));
}

}  // namespace

BENCHMARK(BM_BridgeEightPages)->Arg(8)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_CurlEightPages)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0)->Repetitions(7)->ReportAggregatesOnly(true);
VELMORA_BENCH_MAIN()
