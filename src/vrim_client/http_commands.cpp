/*
 * Exposes the HTTP bridge as four asynchronous commands: post, streamed post, cancel and get. Each
 * handler decodes its arguments, calls the bridge with the shared settings and answers with JSON.
 * A stream and its cancellation both take a requestId from the caller.
 */
#include <memory>

#include "lib/commands.hpp"
#include "vrim_client/http/bridge.hpp"
#include "vrim_client/http/records.hpp"
#include "vrim_client/http_commands.hpp"

namespace velmora {

void register_vrim_http_commands(CommandTable& table, std::shared_ptr<const vrim_http::HttpBridgeConfig> config) {
  using namespace vrim_http;

  // The handler holds its own reference to the settings, so they outlive the registration call.
  table.add("vrim_client_http_post", CommandMode::Async, [config](Call& call) -> CommandResult {
    VELMORA_TRY(req, call.arg<VrimHttpPostRequest>("req"));
    VELMORA_TRY(response, http_post(*config, req.value));
    return to_json(response);
  });

  table.add("vrim_client_http_post_stream", CommandMode::Async, [config](Call& call) -> CommandResult {
    VELMORA_TRY(req, call.arg<VrimHttpPostRequest>("req"));
    VELMORA_TRY(request_id, call.arg<std::string>("requestId"));
    VELMORA_TRY(channel, call.channel("onEvent"));
    // The sender borrows the local channel and is valid only until this handler returns.
    auto send = [&channel](const nlohmann::json& event) { return channel.send(event); };
    if (auto r = http_post_stream(*config, req.value, request_id, send); !r) return std::unexpected(r.error());
    return Json(nullptr);
  });

  table.add("vrim_client_http_post_stream_cancel", CommandMode::Async, [config](Call& call) -> CommandResult {
    VELMORA_TRY(request_id, call.arg<std::string>("requestId"));
    // Null is answered whatever the cancel does, so the reply does not tell whether a stream was
    // stopped.
    http_post_stream_cancel(*config, request_id);
    return Json(nullptr);
  });

  table.add("vrim_client_http_get", CommandMode::Async, [config](Call& call) -> CommandResult {
    VELMORA_TRY(req, call.arg<VrimHttpGetRequest>("req"));
    VELMORA_TRY(response, http_get(*config, req.value));
    return to_json(response);
  });
}

void register_vrim_http_commands(CommandTable& table) {
  register_vrim_http_commands(table,
                              std::make_shared<const vrim_http::HttpBridgeConfig>(vrim_http::HttpBridgeConfig::production()));
}

}  // namespace velmora
