#include "lib/stand_in.hpp"
#include "lib/commands.hpp"

namespace velmora {

void register_vrim_crypto_commands(CommandTable& table) {
  for (const char* n : {"vrim_client_encrypt_request", "vrim_client_decrypt_response_chunk",
                        "vrim_client_free_session", "vrim_client_active_session_count"})
    add_stand_in(table, n, CommandMode::Sync);
}

}  // namespace velmora
