/*
 * Connects the page's data-folder commands to the functions that do the work. A body reads its
 * arguments, calls into the data folder code and turns the outcome into a JSON reply, with null
 * standing for "nothing to report". Errors are passed on as the command's failure.
 */
#include "data_folder/commands.hpp"

#include "data_folder/data_folder.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/utf8_lossy.hpp"

namespace velmora::data_folder {

using namespace bridge;
namespace fs = std::filesystem;
namespace file_chooser = platform::file_chooser;

Json pick_chat_root_with(const FolderPicker& pick) {
  file_chooser::Options options;
  options.title = "Choose folder for Velmora data";
  options.parent_window = file_chooser::parent_window();
  auto chosen = pick(options);
  // The interface treats a failed dialog like a cancelled one.
  if (!chosen || !*chosen) return nullptr;
  // The first star opens the expected, the second the optional. A path may hold arbitrary bytes,
  // but a JSON string has to be UTF-8, hence the lossy conversion.
  return core::to_utf8_lossy((**chosen).native());
}

void register_commands(CommandTable& table) {
  constexpr auto Sync = CommandMode::Sync;

  table.add("desktop_get_chat_root", Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(config, read_config(call.app()));
    // No folder set yet is an ordinary answer, null, and not a failure.
    if (!config) return nullptr;
    return config->chat_data_root;
  });
  table.add("desktop_ensure_chat_root", Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(root, ensure_chat_root(call.app()));
    return root;
  });
  // Queued: a move copies every chat, after the chat writes in flight (`change_folder_in_order`);
  // the window goes on running meanwhile and the page's next request waits for the reply.
  table.add("desktop_set_chat_root", CommandMode::Queued, [](Call& call) -> CommandResult {
    VELMORA_TRY(path, call.arg<std::string>("path"));
    VELMORA_TRY(migrate_from, call.arg<std::optional<std::string>>("migrateFrom"));
    std::optional<fs::path> previous;
    if (migrate_from) {
      // A blank `migrateFrom` counts as absent, so nothing is copied.
      auto trimmed = core::trim_unicode(*migrate_from);
      if (!trimmed.empty()) previous = fs::path(std::string(trimmed));
    }
    // The lambda borrows `call`, `path` and `previous`, so an installed order must run it before
    // returning. Passing false means a missing folder is refused, not created.
    VELMORA_TRY(stored, change_folder_in_order([&] {
                  return activate_chat_root(call.app(), std::string(core::trim_unicode(path)), false, previous);
                }));
    (void)stored;
    return nullptr;
  });
  table.add("desktop_pick_chat_root", Sync,
            [](Call&) -> CommandResult { return pick_chat_root_with(file_chooser::pick_folder); });
  table.add("desktop_append_diagnostics_line", Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(line, call.arg<std::string>("line"));
    if (auto r = append_diagnostics_line(call.app(), line); !r) return std::unexpected(r.error());
    return nullptr;
  });
}

}  // namespace velmora::data_folder
