#include "lib/stand_in.hpp"
#include "lib/commands.hpp"

namespace velmora {

void register_vault_storage_commands(CommandTable& table) {
  for (const char* n : {"desktop_pick_vault_files", "desktop_vault_picks_from_paths", "desktop_vault_write_utf8",
                        "desktop_vault_read_utf8", "desktop_vault_mkdir", "desktop_vault_exists",
                        "desktop_vault_is_directory", "desktop_vault_list_names"})
    add_stand_in(table, n, CommandMode::Sync);
}

}  // namespace velmora
