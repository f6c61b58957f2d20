/*
 * Puts the bridge's POST, streaming POST, cancel and GET functions into a command table under
 * names the page can call. Each handler asks a config source for the current settings, reads its
 * arguments from the call, runs the bridge function and returns either a JSON result or the error
 * text. A streaming POST also sends events over a channel while it runs, and a separate cancel
 * command reaches it by the same request id.
 */
#include <functional>
#include <memory>

#include "http_bridge/commands.hpp"
#include "http_bridge/bridge.hpp"
#include "http_bridge/records.hpp"
#include "test_profile/test_profile.hpp"

namespace velmora::http_bridge {

using namespace bridge;

namespace {

using ConfigSource = std::function<std::shared_ptr<const HttpBridgeConfig>()>;

// The source is called on each command rather than once here, so settings may differ between
// calls. The handler's own shared_ptr keeps its settings alive until it returns.
void register_with(CommandTable& table, ConfigSource source) {
  table.add("vrim_client_http_post", CommandMode::Async, [source](Call& call) -> CommandResult {
    auto config = source();
    VELMORA_TRY(req, call.arg<VrimHttpPostRequest>("req"));
    VELMORA_TRY(response, http_post(*config, req.value));
    return to_json(response);
  });

  table.add("vrim_client_http_post_stream", CommandMode::Async, [source](Call& call) -> CommandResult {
    auto config = source();
    VELMORA_TRY(req, call.arg<VrimHttpPostRequest>("req"));
    VELMORA_TRY(request_id, call.arg<std::string>("requestId"));
    VELMORA_TRY(channel, call.channel("onEvent"));
    // Holds the handler's local channel by reference, so it must not be kept or called after this
    // handler has returned.
    auto send = [&channel](nlohmann::ordered_json event) { return channel.send(std::move(event)); };
    if (auto r = http_post_stream(*config, req.value, request_id, send); !r) return std::unexpected(r.error());
    return Json(nullptr);
  });

  table.add("vrim_client_http_post_stream_cancel", CommandMode::Async, [source](Call& call) -> CommandResult {
    auto config = source();
    VELMORA_TRY(request_id, call.arg<std::string>("requestId"));
    http_post_stream_cancel(*config, request_id);
    return Json(nullptr);
  });

  table.add("vrim_client_http_get", CommandMode::Async, [source](Call& call) -> CommandResult {
    auto config = source();
    VELMORA_TRY(req, call.arg<VrimHttpGetRequest>("req"));
    VELMORA_TRY(response, http_get(*config, req.value));
    return to_json(response);
  });
}

#ifdef VELMORA_TEST_HOOKS
// Test build: the profile's "hosts" ({"host:port": "127.0.0.1:port"}) are routed to loopback and
// its "roots_pem" (the fakes' test CA) is trusted beside the built-in roots; looked at on every call.
std::shared_ptr<const HttpBridgeConfig> profiled(const std::shared_ptr<const HttpBridgeConfig>& base) {
  auto p = test_profile::read();
  if (!p) return base;
  const bool roots = p->contains("roots_pem") && (*p)["roots_pem"].is_string();
  const bool hosts = p->contains("hosts") && (*p)["hosts"].is_object();
  // A profile with nothing for the bridge leaves the built-in config as it is (a copy of it
  // copies every root certificate).
  if (!roots && !hosts) return base;
  // The base is const and shared by all calls, so the additions go into a copy that serves this
  // call alone.
  auto c = std::make_shared<HttpBridgeConfig>(*base);
  if (roots) c->trust_pem += "\n" + (*p)["roots_pem"].get<std::string>();
  if (hosts) {
    for (const auto& [from, to] : (*p)["hosts"].items())
      if (to.is_string()) c->routes.push_back(from + ":" + to.get<std::string>());
  }
  return c;
}
#endif

}  // namespace

void register_commands(CommandTable& table, std::shared_ptr<const HttpBridgeConfig> config) {
  register_with(table, [config] { return config; });
}

void register_commands(CommandTable& table) {
  auto production = std::make_shared<const HttpBridgeConfig>(HttpBridgeConfig::production());
#ifdef VELMORA_TEST_HOOKS
  register_with(table, [production] { return profiled(production); });
#else
  register_with(table, [production] { return production; });
#endif
}

}  // namespace velmora::http_bridge
