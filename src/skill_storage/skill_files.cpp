/*
 * Keeps skills as Markdown files with YAML front matter below the data root, drafts and published
 * copies in separate folders. A save turns a record into text and writes it atomically; a load
 * parses the front matter back into a record and ignores the Markdown body, so edits to the body
 * alone are not read. File names come from keys, which are trimmed and validated before they
 * become part of a path. Both saves run the folder layout step before they write.
 */
#include "skill_storage/skill_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/bridge.hpp"
#include "data_folder/data_folder.hpp"
#include "velmora/core/atomic_write.hpp"
#include "velmora/core/os_error.hpp"
#include "velmora/core/record_reader.hpp"
#include "velmora/core/rfc3339.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/yaml.hpp"

namespace velmora::skill_storage {
namespace {

namespace fs = std::filesystem;
namespace yaml = core::yaml;
using Kind = SkillError::Kind;

SkillError other(std::string text) { return SkillError(Kind::Other, std::move(text)); }

// stat follows symbolic links, so a link to a regular file counts. A missing path, a folder, a
// dangling link or a failing stat all give false, which load_draft and clear_draft treat as no
// draft.
bool is_file_followed(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The steps of a steps text: its lines, each trimmed, blank ones left out.
std::vector<std::string> steps_of(std::string_view text) {
  std::vector<std::string> steps;
  size_t start = 0;
  // The check for the end comes after the line is stored, so a last line without a newline is
  // kept. For example "a\r\n\n b" gives the steps "a" and "b", and an empty text gives none.
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_unicode(line);
    if (!line.empty()) steps.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return steps;
}

// Puts newlines between the items and none after the last, so an empty list becomes an empty text.
// steps_of splits on the same character, so an item that holds a newline counts as several steps
// there.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

SkillResult<void> write_skill_file(const fs::path& path, const SkillDraftRecord& record) {
  // Through a temporary file and a rename: a failed write never leaves a truncated skill file.
  if (auto r = core::atomic_write(path, record_to_markdown(record)); !r) return std::unexpected(other(r.error()));
  return {};
}

}  // namespace

std::string SkillError::text() const {
  switch (kind_) {
    case Kind::NotConfigured: return "chat data root not configured";
    case Kind::EmptyKey: return "skill key must not be empty";
    case Kind::RelativeSegment: return "skill key must not be a relative path segment";
    case Kind::PathSeparators: return "skill key must not contain path separators or '..'";
    case Kind::IllegalCharacters: return "skill key contains illegal characters";
    case Kind::MissingFrontmatter: return "missing yaml frontmatter";
    case Kind::MissingEnd: return "missing yaml end";
    case Kind::NotADraft: return "not a skill draft file";
    case Kind::InvalidUtf8: return "stream did not contain valid UTF-8";
    case Kind::Other: return detail_;
  }
  // Reached only when kind_ holds none of the values listed above.
  return detail_;
}

// Decodes every field before filling the record, so the first bad field ends the call with its
// error. updatedAt is a count of milliseconds: record_to_markdown hands it on as such.
std::expected<SkillDraftRecord, std::string> SkillDraftRecord::from_json(const nlohmann::json& v) {
  using Reader = core::RecordReader<nlohmann::json>;
  VELMORA_TRY(r, Reader::open(v, "SkillDraftRecordDto",
                              {"title", "description", "stepsText", "publishedSkillId", "publishedSemver", "updatedAt"}));
  SkillDraftRecord rec;
  VELMORA_TRY(title, r.string("title"));
  VELMORA_TRY(description, r.string("description"));
  VELMORA_TRY(steps, r.string("stepsText"));
  VELMORA_TRY(id, r.optional_string("publishedSkillId"));
  VELMORA_TRY(semver, r.optional_string("publishedSemver"));
  VELMORA_TRY(updated_raw, r.value("updatedAt"));
  VELMORA_TRY(updated, core::read_json<int64_t>(updated_raw));
  rec.title = std::move(title);
  rec.description = std::move(description);
  rec.steps_text = std::move(steps);
  rec.published_skill_id = std::move(id);
  rec.published_semver = std::move(semver);
  rec.updated_at = updated;
  return rec;
}

nlohmann::ordered_json SkillDraftRecord::to_json() const {
  // The keys in the record's own order.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["title"] = title;
  j["description"] = description;
  j["stepsText"] = steps_text;
  // Absent optional values leave their key out of the object rather than writing null.
  if (published_skill_id) j["publishedSkillId"] = *published_skill_id;
  if (published_semver) j["publishedSemver"] = *published_semver;
  j["updatedAt"] = updated_at;
  return j;
}

// Here the steps arrive as an array of strings, while a draft record carries them as one text;
// save_published_cache joins them to bridge the two.
std::expected<SkillDetailCache, std::string> SkillDetailCache::from_json(const nlohmann::json& v) {
  using Reader = core::RecordReader<nlohmann::json>;
  VELMORA_TRY(r, Reader::open(v, "SkillDetailCacheDto", {"id", "title", "description", "steps", "semver"}));
  SkillDetailCache skill;
  VELMORA_TRY(id, r.string("id"));
  VELMORA_TRY(title, r.string("title"));
  VELMORA_TRY(description, r.string("description"));
  VELMORA_TRY(steps_raw, r.value("steps"));
  VELMORA_TRY(steps, core::read_json<std::vector<std::string>>(steps_raw));
  VELMORA_TRY(semver, r.string("semver"));
  skill.id = std::move(id);
  skill.title = std::move(title);
  skill.description = std::move(description);
  skill.steps = std::move(steps);
  skill.semver = std::move(semver);
  return skill;
}

// The order of the checks decides which error a key gets: ".." is a relative segment, "a..b" falls
// under path separators, and "a b" has an illegal character. Single dots pass, so "v1.2" is a
// valid key.
SkillResult<void> validate_skill_key(std::string_view key) {
  if (key.empty()) return std::unexpected(SkillError(Kind::EmptyKey));
  if (key == "." || key == "..") return std::unexpected(SkillError(Kind::RelativeSegment));
  // The explicit length of 3 keeps the NUL byte in the search set; without it the literal would
  // end before that byte.
  if (key.find("..") != std::string_view::npos || key.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return std::unexpected(SkillError(Kind::PathSeparators));
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return std::unexpected(SkillError(Kind::IllegalCharacters));
  }
  return {};
}

// A key that is blank after trimming becomes "new", so "", "  " and "new" all lead to
// new.skill.md. The fallback has to come before validation, which rejects an empty key.
SkillResult<fs::path> draft_file(const fs::path& data_root, std::string_view key) {
  std::string k(core::trim_unicode(key));
  if (k.empty()) k = "new";
  if (auto ok = validate_skill_key(k); !ok) return std::unexpected(ok.error());
  return data_root / "skills" / "drafts" / (k + ".skill.md");
}

std::string record_to_markdown(const SkillDraftRecord& record) {
  // Both the front matter and the numbered list use these cleaned steps, so blank lines and outer
  // spaces in steps_text are gone when the draft is loaded again.
  const auto steps = steps_of(record.steps_text);
  std::string out = "---\n";
  out += "velmora_skill_draft: 1\n";
  out += yaml::entry("title", record.title);
  out += yaml::entry("description", record.description);
  if (steps.empty()) {
    // The key is written even with no steps, because the parser lists it among the required
    // fields.
    out += "steps: []\n";
  } else {
    out += "steps:\n";
    for (const auto& s : steps) out += yaml::item(s);
  }
  if (record.published_skill_id) out += yaml::entry("published_skill_id", *record.published_skill_id);
  if (record.published_semver) out += yaml::entry("published_semver", *record.published_semver);
  out += yaml::entry("updated_at", core::ms_to_rfc3339_offset(record.updated_at));
  out += "---\n\n";

  std::string_view title = core::trim_unicode(record.title);
  // Only the heading uses the trimmed title or the fallback; the front matter above holds the
  // title as given, so a blank title is still blank after loading.
  out += "# " + std::string(title.empty() ? std::string_view("Skill draft") : title) + "\n\n";
  std::string_view description = core::trim_unicode(record.description);
  if (!description.empty()) out += std::string(description) + "\n\n";
  if (!steps.empty()) {
    out += "## Steps\n\n";
    for (size_t i = 0; i < steps.size(); ++i) out += std::to_string(i + 1) + ". " + steps[i] + "\n";
    out += "\n";
  }
  return out;
}

SkillResult<SkillDraftRecord> parse_skill_markdown(std::string_view text) {
  std::string_view rest = core::trim_unicode(text);
  if (!rest.starts_with("---")) return std::unexpected(SkillError(Kind::MissingFrontmatter));
  while (rest.starts_with("---")) rest.remove_prefix(3);
  rest = core::trim_unicode_start(rest);
  // The front matter ends at the first later line that starts with three dashes. Leading
  // whitespace was just trimmed, so at least one line of content must come before that line.
  size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return std::unexpected(SkillError(Kind::MissingEnd));
  std::string_view front = rest.substr(0, end);

  // Fields as the document holds them; the missing ones are named in their declared order.
  using yaml::Reader;
  // The position in this table is the index that read_field switches on, with updated_at as the
  // default case. Reordering or inserting a field means changing both.
  static const Reader::Field kFields[] = {
      {"velmora_skill_draft", {}, true}, {"title", {}, true},          {"description", {}, true},
      {"steps", {}, true},               {"published_skill_id", {}, false}, {"published_semver", {}, false},
      {"updated_at", {}, true},
  };
  std::optional<uint8_t> marker;
  std::optional<std::string> title, description, updated_at, published_id, published_semver;
  std::optional<std::vector<std::string>> steps;
  auto read_field = [&](size_t i, Reader& r) -> yaml::Result<void> {
    switch (i) {
      case 0: return yaml::store(r.read_u8(), marker);
      case 1: return yaml::store(r.read_string(), title);
      case 2: return yaml::store(r.read_string(), description);
      case 3: return yaml::store(r.read_string_list(), steps);
      case 4: return yaml::store(r.read_optional(&Reader::read_string), published_id);
      case 5: return yaml::store(r.read_optional(&Reader::read_string), published_semver);
      default: return yaml::store(r.read_string(), updated_at);
    }
  };
  auto read = yaml::read_document(
      front, [&](Reader& reader) { return reader.read_record("struct SkillDraftYaml", kFields, read_field); });
  if (!read) return std::unexpected(other(read.error().text()));
  // The dereferences from here on have no checks of their own: they rely on read_record failing
  // when a field flagged true in kFields is absent. A field made optional there needs a check
  // here.
  if (*marker != 1) return std::unexpected(SkillError(Kind::NotADraft));

  SkillDraftRecord out;
  out.title = std::move(*title);
  out.description = std::move(*description);
  out.steps_text = join_lines(*steps);
  out.published_skill_id = std::move(published_id);
  out.published_semver = std::move(published_semver);
  auto ms = core::parse_iso_ms(*updated_at);
  // A timestamp that can't be parsed doesn't fail the load; the draft takes the current time
  // instead.
  out.updated_at = ms ? *ms : core::now_ms();
  return out;
}

// Has three outcomes: an empty optional when there is no such file, an error when the file can't
// be read or parsed, and otherwise the record.
SkillResult<std::optional<SkillDraftRecord>> load_draft(const fs::path& data_root, std::string_view key) {
  auto path = draft_file(data_root, key);
  if (!path) return std::unexpected(path.error());
  if (!is_file_followed(*path)) return std::optional<SkillDraftRecord>{};
  auto text = core::read_file(*path);
  if (!text) return std::unexpected(other(text.error()));
  if (!core::is_valid_utf8(*text)) return std::unexpected(SkillError(Kind::InvalidUtf8));
  auto rec = parse_skill_markdown(*text);
  if (!rec) return std::unexpected(rec.error());
  return std::optional<SkillDraftRecord>(std::move(*rec));
}

SkillResult<void> save_draft(const fs::path& data_root, const SkillDraftRecord& record) {
  if (auto r = data_folder::ensure_skill_layout(data_root); !r) return std::unexpected(other(r.error()));
  // A draft of a published skill is filed under that skill's id, and all others share the "new"
  // file, so saving a second unpublished draft replaces the first.
  auto path = draft_file(data_root, record.published_skill_id.value_or("new"));
  if (!path) return std::unexpected(path.error());
  return write_skill_file(*path, record);
}

SkillResult<void> clear_draft(const fs::path& data_root, std::string_view key) {
  auto path = draft_file(data_root, key);
  if (!path) return std::unexpected(path.error());
  // Clearing a draft that is already gone succeeds, so the call can be repeated.
  if (!is_file_followed(*path)) return {};
  // unlink doesn't follow links: if the draft is a symbolic link, the link goes and its target
  // stays.
  if (::unlink(path->c_str()) != 0) return std::unexpected(other(core::last_os_error_text()));
  return {};
}

SkillResult<void> save_published_cache(const fs::path& data_root, const SkillDetailCache& skill) {
  if (auto r = data_folder::ensure_skill_layout(data_root); !r) return std::unexpected(other(r.error()));
  SkillDraftRecord record;
  record.title = skill.title;
  record.description = skill.description;
  record.steps_text = join_lines(skill.steps);
  record.published_skill_id = skill.id;
  record.published_semver = skill.semver;
  record.updated_at = core::now_ms();
  // Unlike draft_file, there is no fallback name: a blank id fails with EmptyKey. Trimming affects
  // only the file name, while the front matter keeps the id as given.
  std::string id(core::trim_unicode(skill.id));
  if (auto ok = validate_skill_key(id); !ok) return std::unexpected(ok.error());
  return write_skill_file(data_root / "skills" / "published" / (id + ".skill.md"), record);
}

}  // namespace velmora::skill_storage
