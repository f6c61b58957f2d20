/*
 * Gathers the commands of the modules into one table for the dispatcher, and gives the program its
 * last wait for chat writes at exit.
 */
#include "app/command_table.hpp"

#include "attestation/commands.hpp"
#include "auth_secure/commands.hpp"
#include "data_folder/commands.hpp"
#include "data_folder/data_folder.hpp"
#include "http_bridge/commands.hpp"
#include "markdown_chat/chat_writes.hpp"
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
  // A change of the data folder comes after the chat commands sent before it.
  data_folder::set_folder_change_order([](const data_folder::FolderChange& change) {
    return markdown_chat::after_every_chat_command(change);
  });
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

// The limit of five seconds keeps a stalled write from holding up the exit for good.
void finish_store_writes() { markdown_chat::wait_for_chat_lines(std::chrono::seconds(5)); }

}  // namespace velmora::app
