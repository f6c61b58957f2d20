#include "lib/commands.hpp"
#include "lib/file_chooser.hpp"
#include "lib/stand_in.hpp"
#include "markdown_chat/commands_impl.hpp"
#include "markdown_chat/storage_config.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/utf8_lossy.hpp"

namespace velmora {
namespace markdown_chat {

Json pick_chat_root_with(const FolderPicker& pick) {
  file_chooser::Options options;
  options.title = "Choose folder for Velmora data";
  options.parent_window = file_chooser::parent_window();
  auto chosen = pick(options);
  // The interface treats a failed dialog like a cancelled one.
  if (!chosen || !*chosen) return nullptr;
  return core::to_utf8_lossy((**chosen).native());
}

}  // namespace markdown_chat

void register_markdown_chat_commands(CommandTable& table) {
  using namespace markdown_chat;
  table.add("desktop_get_chat_root", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(config, read_config(call.app()));
    if (!config) return nullptr;
    return config->chat_data_root;
  });
  table.add("desktop_ensure_chat_root", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(root, ensure_chat_root(call.app()));
    return root;
  });
  table.add("desktop_set_chat_root", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(path, call.arg<std::string>("path"));
    VELMORA_TRY(migrate_from, call.arg<std::optional<std::string>>("migrateFrom"));
    std::optional<std::filesystem::path> previous;
    if (migrate_from) {
      auto trimmed = core::trim_unicode(*migrate_from);
      if (!trimmed.empty()) previous = std::filesystem::path(std::string(trimmed));
    }
    VELMORA_TRY(stored, activate_chat_root(call.app(), std::string(core::trim_unicode(path)), false, previous));
    (void)stored;
    return nullptr;
  });
  table.add("desktop_pick_chat_root", CommandMode::Sync, [](Call&) -> CommandResult {
    return pick_chat_root_with(file_chooser::pick_folder);
  });
  table.add("desktop_append_diagnostics_line", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(line, call.arg<std::string>("line"));
    if (auto r = append_diagnostics_line(call.app(), line); !r) return std::unexpected(r.error());
    return nullptr;
  });

  for (const char* n :
       {"desktop_list_chat_summaries", "desktop_create_chat", "desktop_get_chat_messages", "desktop_delete_chat",
        "desktop_add_chat_message", "desktop_update_chat_message", "desktop_delete_messages_from",
        "desktop_delete_message_range", "desktop_touch_chat_meta", "desktop_get_chat_search_experience",
        "desktop_get_chat_search_enabled", "desktop_set_chat_search_experience", "desktop_set_chat_search_enabled",
        "desktop_set_chat_category_path", "desktop_set_chat_schedule_hub", "desktop_get_conversation_scheduled_state",
        "desktop_set_conversation_scheduled_state"})
    add_stand_in(table, n, CommandMode::Sync);
}

}  // namespace velmora
