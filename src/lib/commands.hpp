/*
 * Declares the functions through which modules add their commands to a CommandTable, taken by
 * reference and filled in place; build_command_table calls each of them once.
 */
#pragma once
#include "lib/bridge.hpp"

namespace velmora {

// Each module adds its own commands.
void register_auth_secure_commands(CommandTable&);
void register_markdown_chat_commands(CommandTable&);
void register_skill_storage_commands(CommandTable&);
void register_vault_storage_commands(CommandTable&);
void register_vrim_crypto_commands(CommandTable&);
void register_vrim_http_commands(CommandTable&);
void register_quorvel_attest_commands(CommandTable&);
void register_open_external_commands(CommandTable&);
void register_passkey_commands(CommandTable&);

}  // namespace velmora
