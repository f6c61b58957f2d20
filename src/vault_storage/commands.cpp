/*
 * Connects command names to the vault's storage functions and turns their outcomes into JSON or an
 * error text. The handlers that work in the data folder share one order: decode the arguments,
 * look up the folder, call one storage function, convert the result. Each step that fails ends the
 * handler with its text, so a bad argument is reported before a missing data folder, and a missing
 * data folder before a bad path. The two pick commands skip the folder lookup and therefore work
 * before one is configured.
 */
#include "vault_storage/commands.hpp"
#include "platform/file_chooser.hpp"
#include "data_folder/data_folder.hpp"
#include "vault_storage/picks.hpp"
#include "vault_storage/vault.hpp"

namespace velmora::vault_storage {

using namespace bridge;
namespace {

namespace vs = vault_storage;
namespace file_chooser = platform::file_chooser;
using vs::VaultError;

// The data folder from the settings file, read afresh on every call.
std::expected<std::filesystem::path, std::string> data_root(const Call& call) {
  // Two layers are unwrapped here: the outer one holds a failure to read the setting, the inner
  // one is empty when no folder has been chosen.
  auto root = data_folder::configured_data_root(call.app());
  if (!root) return std::unexpected(root.error());
  if (!*root) return std::unexpected(VaultError(VaultError::Kind::NotConfigured).text());
  return **root;
}

// Handlers return plain strings as errors, so the typed error is flattened to its text. A void
// result has no value to move out and needs its own branch.
template <class T>
std::expected<T, std::string> texts(vs::VaultResult<T> r) {
  if (!r) return std::unexpected(r.error().text());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

Json picks_json(const std::vector<vs::PickedVaultFile>& picks) {
  // Starting from an array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& p : picks) out.push_back(p.to_json());
  return out;
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add("desktop_vault_list_names", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(rel, call.arg<std::string>("relDir"));
    VELMORA_TRY(root, data_root(call));
    VELMORA_TRY(names, texts(vs::list_names(root, rel)));
    return Json(names);
  });
  table.add("desktop_vault_read_utf8", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(rel, call.arg<std::string>("relPath"));
    VELMORA_TRY(root, data_root(call));
    VELMORA_TRY(text, texts(vs::read_utf8(root, rel)));
    // Null means there is no file to read; an existing empty file gives "" instead.
    if (!text) return Json(nullptr);
    return Json(std::move(*text));
  });
  table.add("desktop_vault_write_utf8", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(rel, call.arg<std::string>("relPath"));
    VELMORA_TRY(content, call.arg<std::string>("content"));
    VELMORA_TRY(root, data_root(call));
    if (auto r = vs::write_utf8(root, rel, content); !r) return std::unexpected(r.error().text());
    return Json(nullptr);
  });
  table.add("desktop_vault_mkdir", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(rel, call.arg<std::string>("relDir"));
    VELMORA_TRY(root, data_root(call));
    if (auto r = vs::make_dir(root, rel); !r) return std::unexpected(r.error().text());
    return Json(nullptr);
  });
  table.add("desktop_vault_exists", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(rel, call.arg<std::string>("relPath"));
    VELMORA_TRY(root, data_root(call));
    VELMORA_TRY(found, texts(vs::exists(root, rel)));
    return Json(found);
  });
  table.add("desktop_vault_is_directory", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(rel, call.arg<std::string>("relPath"));
    VELMORA_TRY(root, data_root(call));
    VELMORA_TRY(dir, texts(vs::is_directory(root, rel)));
    return Json(dir);
  });
  table.add("desktop_vault_remove", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(rel, call.arg<std::string>("relPath"));
    VELMORA_TRY(root, data_root(call));
    VELMORA_TRY(removed, texts(vs::remove_file(root, rel)));
    // False says that nothing was there to remove, which is not an error.
    return Json(removed);
  });
  table.add("desktop_vault_rename", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(from, call.arg<std::string>("fromRelPath"));
    VELMORA_TRY(to, call.arg<std::string>("toRelPath"));
    VELMORA_TRY(root, data_root(call));
    if (auto r = vs::rename_entry(root, from, to); !r) return std::unexpected(r.error().text());
    return Json(nullptr);
  });
  table.add("desktop_pick_vault_files", CommandMode::Sync, [](Call&) -> CommandResult {
    auto chosen = file_chooser::pick_files({"Choose documents to attach", true, ""});
    // A chooser that failed counts as a cancelled one.
    if (!chosen) return Json::array();
    std::vector<vs::PickedVaultFile> picks;
    for (const auto& path : *chosen) {
      // One unreadable file ends the whole command, and the picks already read are discarded with
      // it.
      VELMORA_TRY(pick, texts(vs::read_vault_pick(path)));
      picks.push_back(std::move(pick));
    }
    return picks_json(picks);
  });
  table.add("desktop_vault_picks_from_paths", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(paths, call.arg<std::vector<std::string>>("paths"));
    // Unlike the dialog, this has no error result after decoding: entries that were not dropped or
    // cannot be read are simply left out.
    return picks_json(vs::picks_from_dropped_paths(paths));
  });
}

}  // namespace velmora::vault_storage
