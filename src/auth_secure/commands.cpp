#include "auth_secure/state.hpp"
#include "auth_secure/token_store.hpp"
#include "auth_secure/commands.hpp"

namespace velmora::auth_secure {

using namespace bridge;
namespace {

using auth_secure::TokenKind;
using auth_secure::TokenStore;

template <class State>
std::expected<TokenStore, std::string> store_for(Call& call, TokenKind kind) {
  auto state = call.state<State>();
  if (!state) return std::unexpected(state.error());
  const AppHandle& app = call.app();
  // The state objects live for the whole run in the state table.
  return TokenStore(kind, app.identifier, app.data_dir, app.product_name, **state);
}

// The secret store may keep a command waiting (an unlock prompt stays open for as long as the
// user takes): queued, so the window keeps running while the replies keep their order.
template <class State>
void add_kind(CommandTable& table, TokenKind kind, const char* get, const char* set, const char* clear) {
  table.add(get, CommandMode::Queued, [kind](Call& call) -> CommandResult {
    VELMORA_TRY(store, store_for<State>(call, kind));
    VELMORA_TRY(token, store.get());
    if (!token) return Json(nullptr);
    return Json(std::move(*token));
  });
  table.add(set, CommandMode::Queued, [kind](Call& call) -> CommandResult {
    VELMORA_TRY(store, store_for<State>(call, kind));
    VELMORA_TRY(token, call.arg<std::string>("token"));
    auto r = store.set(token);
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
  });
  table.add(clear, CommandMode::Queued, [kind](Call& call) -> CommandResult {
    VELMORA_TRY(store, store_for<State>(call, kind));
    auto r = store.clear();
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
  });
}

}  // namespace

void register_commands(CommandTable& table) {
  add_kind<AuthTokenState>(table, TokenKind::Access, "auth_get_access_token", "auth_set_access_token",
                           "auth_clear_access_token");
  add_kind<AuthRefreshTokenState>(table, TokenKind::Refresh, "auth_get_refresh_token", "auth_set_refresh_token",
                                  "auth_clear_refresh_token");
}

}  // namespace velmora::auth_secure
