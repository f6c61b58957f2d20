// The four crypto commands: encrypt a request (opening a response session), decrypt one
// response chunk, free a session, count the open sessions.
#include "vrim_client/commands.hpp"
#include "vrim_client/state.hpp"

namespace velmora::vrim_client {

using namespace bridge;

namespace {

// The bridge's JSON keeps no member order; records are converted on the way out.
Json to_bridge(const vrim_client::Value& v) { return Json(v); }

}  // namespace

void register_commands(CommandTable& table) {
  using vrim_client::VrimClientState;

  table.add("vrim_client_encrypt_request", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(state, call.state<VrimClientState>());
    VELMORA_TRY(req, call.arg<vrim_client::ClientEncryptRequest>("req"));
    auto r = state->client_encrypt_request(req);
    if (!r) return std::unexpected(r.error().to_string());
    return to_bridge(r->to_json());
  });

  table.add("vrim_client_decrypt_response_chunk", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(state, call.state<VrimClientState>());
    VELMORA_TRY(req, call.arg<vrim_client::ClientDecryptRequest>("req"));
    auto r = state->client_decrypt_response_chunk(req);
    if (!r) return std::unexpected(r.error().to_string());
    return Json(std::move(*r));
  });

  table.add("vrim_client_free_session", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(state, call.state<VrimClientState>());
    VELMORA_TRY(id, call.arg<uint64_t>("clientSession"));
    state->client_free_session(id);
    return Json(nullptr);
  });

  table.add("vrim_client_active_session_count", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(state, call.state<VrimClientState>());
    return Json(state->active_session_count());
  });
}

}  // namespace velmora::vrim_client
