/*
 * Registers four synchronous bridge commands that load, save and clear skill drafts and store
 * published skills. Each handler decodes its argument first, then resolves the data root, then
 * calls the storage function, and a failure at any of these steps ends the command with an error
 * text. The storage errors are turned into text here, so callers see plain strings.
 */
#include "skill_storage/commands.hpp"
#include "data_folder/data_folder.hpp"
#include "skill_storage/skill_files.hpp"

namespace velmora::skill_storage {

using namespace bridge;
namespace {

namespace ss = skill_storage;

// The data folder from the settings file, read afresh on every call.
std::expected<std::filesystem::path, std::string> data_root(const Call& call) {
  auto root = data_folder::configured_data_root(call.app());
  if (!root) return std::unexpected(root.error());
  // A lookup that succeeds but finds no folder is kept apart from a lookup that fails, and gets
  // the storage layer's own text.
  if (!*root) return std::unexpected(ss::SkillError(ss::SkillError::Kind::NotConfigured).text());
  return **root;
}

CommandResult unit(ss::SkillResult<void> r) {
  if (!r) return std::unexpected(r.error().text());
  return Json(nullptr);
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add("desktop_load_skill_draft", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(key, call.arg<std::string>("draftKey"));
    VELMORA_TRY(root, data_root(call));
    auto draft = ss::load_draft(root, key);
    if (!draft) return std::unexpected(draft.error().text());
    // A draft that doesn't exist is a success with a null result, not an error.
    if (!*draft) return Json(nullptr);
    return (*draft)->to_json();
  });
  table.add("desktop_save_skill_draft", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(record, call.arg<ss::SkillDraftRecord>("record"));
    VELMORA_TRY(root, data_root(call));
    return unit(ss::save_draft(root, record));
  });
  table.add("desktop_clear_skill_draft", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(key, call.arg<std::string>("draftKey"));
    VELMORA_TRY(root, data_root(call));
    return unit(ss::clear_draft(root, key));
  });
  table.add("desktop_save_skill_published_cache", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(skill, call.arg<ss::SkillDetailCache>("skill"));
    VELMORA_TRY(root, data_root(call));
    return unit(ss::save_published_cache(root, skill));
  });
}

}  // namespace velmora::skill_storage
