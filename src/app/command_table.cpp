#include "app/command_table.hpp"

#include "attestation/commands.hpp"
#include "auth_secure/commands.hpp"
#include "data_folder/commands.hpp"
#include "http_bridge/commands.hpp"
#include "markdown_chat/commands.hpp"
#include "open_external/open_external.hpp"
#include "platform/passkey.hpp"
#include "skill_storage/commands.hpp"
#include "updater/commands.hpp"
#include "vault_storage/commands.hpp"
#include "vrim_client/commands.hpp"

namespace velmora::app {

bridge::CommandTable build_command_table() {
  bridge::CommandTable table;
  auth_secure::register_commands(table);
  data_folder::register_commands(table);
  markdown_chat::register_commands(table);
  skill_storage::register_commands(table);
  vault_storage::register_commands(table);
  vrim_client::register_commands(table);
  http_bridge::register_commands(table);
  attestation::register_commands(table);
  open_external::register_commands(table);
  platform::register_passkey_commands(table);
  updater::register_commands(table);
  return table;
}

}  // namespace velmora::app
