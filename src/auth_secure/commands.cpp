#include "lib/stand_in.hpp"
#include "lib/commands.hpp"

namespace velmora {

void register_auth_secure_commands(CommandTable& table) {
  for (const char* n : {"auth_get_access_token", "auth_set_access_token", "auth_clear_access_token",
                        "auth_get_refresh_token", "auth_set_refresh_token", "auth_clear_refresh_token"})
    add_stand_in(table, n, CommandMode::Sync);
}

}  // namespace velmora
