#pragma once
// Skill files: drafts in `skills/drafts` and local copies of published skills in
// `skills/published`, each `<key>.skill.md` with a YAML front matter and a Markdown body.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::skill_storage {

class SkillError {
 public:
  enum class Kind {
    NotConfigured,       // "chat data root not configured"
    EmptyKey,            // "skill key must not be empty"
    RelativeSegment,     // "skill key must not be a relative path segment"
    PathSeparators,      // "skill key must not contain path separators or '..'"
    IllegalCharacters,   // "skill key contains illegal characters"
    MissingFrontmatter,  // "missing yaml frontmatter"
    MissingEnd,          // "missing yaml end"
    NotADraft,           // "not a skill draft file"
    InvalidUtf8,         // "stream did not contain valid UTF-8"
    Other,               // a reader's or the operating system's text, unchanged
  };
  SkillError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string text() const;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using SkillResult = std::expected<T, SkillError>;

// A draft as the interface exchanges it.
struct SkillDraftRecord {
  std::string title;
  std::string description;
  std::string steps_text;                           // `stepsText`, one step per line
  std::optional<std::string> published_skill_id;    // `publishedSkillId`
  std::optional<std::string> published_semver;      // `publishedSemver`
  int64_t updated_at = 0;                           // `updatedAt`, epoch milliseconds

  static std::expected<SkillDraftRecord, std::string> from_json(const nlohmann::json& v);
  nlohmann::ordered_json to_json() const;
};

// A published skill as the skills service returned it.
struct SkillDetailCache {
  std::string id;
  std::string title;
  std::string description;
  std::vector<std::string> steps;
  std::string semver;

  static std::expected<SkillDetailCache, std::string> from_json(const nlohmann::json& v);
};

SkillResult<void> validate_skill_key(std::string_view key);

// `skills/drafts/<key>.skill.md` for the trimmed key ("new" when empty).
SkillResult<std::filesystem::path> draft_file(const std::filesystem::path& data_root, std::string_view key);

// The skill file's text.
std::string record_to_markdown(const SkillDraftRecord& record);

// Reads a skill file's text back into a record (the Markdown body is not read).
SkillResult<SkillDraftRecord> parse_skill_markdown(std::string_view text);

// The four commands' work on a known data folder.
SkillResult<std::optional<SkillDraftRecord>> load_draft(const std::filesystem::path& data_root, std::string_view key);
SkillResult<void> save_draft(const std::filesystem::path& data_root, const SkillDraftRecord& record);
SkillResult<void> clear_draft(const std::filesystem::path& data_root, std::string_view key);
SkillResult<void> save_published_cache(const std::filesystem::path& data_root, const SkillDetailCache& skill);

}  // namespace velmora::skill_storage
