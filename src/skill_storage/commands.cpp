#include "lib/stand_in.hpp"
#include "lib/commands.hpp"

namespace velmora {

void register_skill_storage_commands(CommandTable& table) {
  for (const char* n : {"desktop_load_skill_draft", "desktop_save_skill_draft", "desktop_clear_skill_draft",
                        "desktop_save_skill_published_cache"})
    add_stand_in(table, n, CommandMode::Sync);
}

}  // namespace velmora
