/*
 * Builds the application's command table by passing one table through each module's register
 * function in turn, then returns the filled table by value.
 */
#include "lib/commands.hpp"

namespace velmora {

CommandTable build_command_table() {
  CommandTable table;
  register_auth_secure_commands(table);
  register_markdown_chat_commands(table);
  register_skill_storage_commands(table);
  register_vault_storage_commands(table);
  register_vrim_crypto_commands(table);
  register_vrim_http_commands(table);
  register_quorvel_attest_commands(table);
  register_open_external_commands(table);
  register_passkey_commands(table);
  return table;
}

}  // namespace velmora
