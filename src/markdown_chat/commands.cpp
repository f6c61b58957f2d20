#include "lib/stand_in.hpp"
#include "lib/commands.hpp"

namespace velmora {

void register_markdown_chat_commands(CommandTable& table) {
  for (const char* n :
       {"desktop_get_chat_root", "desktop_ensure_chat_root", "desktop_set_chat_root", "desktop_pick_chat_root",
        "desktop_list_chat_summaries", "desktop_create_chat", "desktop_get_chat_messages", "desktop_delete_chat",
        "desktop_add_chat_message", "desktop_update_chat_message", "desktop_delete_messages_from",
        "desktop_delete_message_range", "desktop_touch_chat_meta", "desktop_get_chat_search_experience",
        "desktop_get_chat_search_enabled", "desktop_set_chat_search_experience", "desktop_set_chat_search_enabled",
        "desktop_set_chat_category_path", "desktop_set_chat_schedule_hub", "desktop_get_conversation_scheduled_state",
        "desktop_set_conversation_scheduled_state", "desktop_append_diagnostics_line"})
    add_stand_in(table, n, CommandMode::Sync);
}

}  // namespace velmora
