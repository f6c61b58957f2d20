/*
 * Decides where the application's data lives and prepares that place. A small JSON settings file
 * in the configuration folder names the data folder; reading it yields an error, no setting, or a
 * path. Activation joins the parts: it checks the folder, copies earlier data in, lays out
 * subfolders and README files, and writes the settings file last. Apart from the files on disk,
 * the one piece of shared state is an optional hook that decides when a folder change runs.
 */
#include "data_folder/data_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "data_folder/fs_util.hpp"
#include "velmora/core/atomic_write.hpp"
#include "velmora/core/json_dump.hpp"
#include "velmora/core/os_error.hpp"
#include "velmora/core/strict_json.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/utf8_lossy.hpp"

namespace velmora::data_folder {
namespace fs = std::filesystem;

namespace {

std::string json_string(std::string_view s) {
  std::string out;
  core::append_json_string(out, s);
  return out;
}

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Splits a path on slashes without touching the disk. "/a//b/" gives "/", "a", "b", since empty
// pieces are dropped, and "./a/./b" gives ".", "a", "b". A ".." is kept as a plain component, and
// symbolic links are not resolved.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  if (s.starts_with('/')) out.push_back("/");
  size_t i = 0;
  bool first = true;
  // `<=` lets the loop take the piece after a trailing slash, which is empty and dropped. It still
  // ends, because i becomes size + 1 after the last piece.
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    // "." counts only as the first component of a relative path.
    if (!part.empty() && (part != "." || (first && !s.starts_with('/')))) out.push_back(part);
    if (!part.empty()) first = false;
    i = j + 1;
  }
  return out;
}

}  // namespace

bool paths_equal(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// The textual comparison comes first, so equal spellings match even when the path cannot be made
// canonical. If either canonical form fails after that, the answer is false.
bool paths_equal_or_same_file(const fs::path& a, const fs::path& b) {
  if (paths_equal(a, b)) return true;
  auto ca = fsx::canonical(a);
  auto cb = fsx::canonical(b);
  return ca && cb && *ca == *cb;
}

// Creates the configuration folder as a side effect, so even a read of the settings can fail on a
// folder that cannot be made.
std::expected<fs::path, std::string> config_path(const AppHandle& app) {
  auto dir = app.app_config_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto r = core::create_dir_all(*dir); !r) return std::unexpected(r.error());
  return *dir / "chat_storage.json";
}

// The reader hands the field's value to the callback, which fills `config` by reference.
// {"chatDataRoot":"/d"} yields a record holding "/d", the text null yields no setting, and
// anything the reader refuses yields its message.
std::expected<std::optional<StorageConfig>, std::string> parse_storage_config(std::string_view text) {
  static const std::array<core::StrictJsonReader::Field, 1> fields{{{"chatDataRoot", true}}};
  StorageConfig config;
  auto read = core::StrictJsonReader::read_optional_record(
      text, "struct StorageConfig", fields, [&](size_t, core::StrictJsonReader& r) -> std::expected<void, std::string> {
        auto s = r.read_string();
        if (!s) return std::unexpected(s.error());
        config.chat_data_root = std::move(*s);
        return {};
      });
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::nullopt;
  return config;
}

std::string render_storage_config(const StorageConfig& config) {
  return "{\n  \"chatDataRoot\": " + json_string(config.chat_data_root) + "\n}";
}

// The nested result has three outcomes: an error, success without a setting, and success with one.
// Callers test the outer layer first, then the inner.
std::expected<std::optional<StorageConfig>, std::string> read_config(const AppHandle& app) {
  auto path = config_path(app);
  if (!path) return std::unexpected(path.error());
  if (!fsx::exists(*path)) return std::nullopt;
  auto text = core::read_file(*path);
  if (!text) return std::unexpected(text.error());
  // Checked before parsing, so that bad bytes are reported with this fixed text and not with a
  // parser position.
  if (!core::is_valid_utf8(*text)) return std::unexpected(std::string(kInvalidUtf8));
  return parse_storage_config(*text);
}

std::expected<void, std::string> write_config(const AppHandle& app, const StorageConfig& config) {
  auto path = config_path(app);
  if (!path) return std::unexpected(path.error());
  return core::atomic_write(*path, render_storage_config(config), "json.tmp");
}

std::expected<std::optional<fs::path>, std::string> configured_data_root(const AppHandle& app) {
  auto config = read_config(app);
  if (!config) return std::unexpected(config.error());
  if (!*config) return std::nullopt;
  return fs::path((*config)->chat_data_root);
}

// For callers that cannot go on without a folder: "no setting" becomes an error here.
std::expected<fs::path, std::string> require_data_root(const AppHandle& app) {
  auto root = configured_data_root(app);
  if (!root) return std::unexpected(root.error());
  if (!*root) return std::unexpected(std::string(kNotConfigured));
  return **root;
}

// `conversations` is returned without a test, so the path may not exist. When both folders exist,
// `chats` wins.
fs::path chats_dir(const fs::path& data_root) {
  fs::path chats = data_root / "chats";
  if (fsx::is_dir(chats)) return chats;
  return data_root / "conversations";
}

std::string data_root_readme() {
  return "Velmora \xe2\x80\x94 data folder\n"
         "\n"
         "\xe2\x80\xa2 chats/ \xe2\x80\x94 each chat is a subfolder with conversation.md (and optional scheduled.json).\n"
         "  Legacy installs may still use conversations/ instead of chats/.\n"
         "\xe2\x80\xa2 skills/drafts/ \xe2\x80\x94 unpublished skill drafts (*.skill.md); not on Tamberlo until you "
         "publish in the app.\n"
         "\xe2\x80\xa2 skills/published/ \xe2\x80\x94 local copies of skills you opened or published (*.skill.md).\n"
         "\n"
         "You can edit these files in any text editor; keep YAML frontmatter intact so the app can read them.\n";
}

std::string chats_readme(std::string_view d) {
  // A std::string copy, because the text is built with + and a string_view does not join that way.
  std::string name(d);
  return "Velmora \xe2\x80\x94 " + name + "/\n" +
         "\n"
         "\xe2\x80\xa2 Each chat is a subfolder: a short title slug plus `--` and either the full chat UUID (initial "
         "\"New chat\") or a short hex id derived from the UUID once titled.\n"
         "\xe2\x80\xa2 Optional category folders mirror the sidebar (YAML categoryPath), e.g. "
         "work/planning/my-topic--a1b2c3/ under " +
         name + "/.\n" +
         "\xe2\x80\xa2 The transcript is conversation.md (UTF-8). Skill drafts live under skills/ at the data root.\n"
         "\xe2\x80\xa2 Titles and timestamps live in the YAML header; renaming the folder to match a new title is "
         "optional \xe2\x80\x94 the app updates it when you rename the chat in the UI.\n"
         "\xe2\x80\xa2 Do not delete the --- YAML blocks or ## headings if you want the app to keep reading the file.\n";
}

std::expected<void, std::string> ensure_skill_layout(const fs::path& data_root) {
  if (auto r = core::create_dir_all(data_root / "skills" / "drafts"); !r) return r;
  if (auto r = core::create_dir_all(data_root / "skills" / "published"); !r) return r;
  fs::path readme = data_root / "README.txt";
  // An existing README is left alone, so a user's edits to it survive each activation.
  if (!fsx::exists(readme)) {
    if (auto r = core::write_file(readme, data_root_readme()); !r) return r;
  }
  return {};
}

namespace {

// `copy_dir_recursive`, never descending into the folder `skip` (device and inode): the top
// destination, which lies inside the source when the new data folder was chosen inside the old
// one's chats or skills folder. Copying it into itself would go on until the paths grew too long.
std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to, std::pair<dev_t, ino_t> skip) {
  struct stat st;
  // A source that is gone or is not a folder counts as nothing to copy, not as a failure.
  if (!fsx::stat_path(from, &st) || !S_ISDIR(st.st_mode)) return {};
  // Device and inode identify the folder however its path is spelled. Copying /old/chats to
  // /old/chats/new/chats, the walk reaches `new`, goes down, and stops at its inner `chats`, which
  // is the destination itself.
  if (st.st_dev == skip.first && st.st_ino == skip.second) return {};
  if (auto r = core::create_dir_all(to); !r) return r;
  // Carries a failure out of the listing callback, whose own return value merely says whether to
  // go on.
  std::expected<void, std::string> inner;
  auto listed = fsx::list_dir(from, [&](const std::string& name, fsx::EntryKind kind) {
    if (kind == fsx::EntryKind::File) {
      if (auto r = core::create_dir_all(to); !r) {
        inner = r;
      } else {
        inner = fsx::copy_file(from / name, to / name);
      }
    } else if (kind == fsx::EntryKind::Dir) {
      inner = copy_tree(from / name, to / name, skip);
    }
    // Entries that are neither file nor folder fall through with `inner` still a success, so the
    // listing moves on to the next one. A failed copy stops it.
    return inner.has_value();
  });
  // Two separate failures: the folder could not be listed, or an entry could not be copied.
  if (!listed) return listed;
  return inner;
}

}  // namespace

std::expected<void, std::string> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  if (!fsx::is_dir(from)) return {};
  // The destination has to exist before the walk starts, because its device and inode are what
  // copy_tree compares against.
  if (auto r = core::create_dir_all(to); !r) return r;
  struct stat st;
  if (!fsx::stat_path(to, &st)) return std::unexpected(core::last_os_error_text());
  return copy_tree(from, to, {st.st_dev, st.st_ino});
}

// Copies and does not move: the old folder keeps its data. A failure stops the work and leaves in
// place what has been copied so far.
std::expected<void, std::string> migrate_chat_data_between_roots(const fs::path& old_root, const fs::path& new_root) {
  if (paths_equal(old_root, new_root)) return {};
  for (const char* name : {"chats", "conversations", "skills"}) {
    if (fsx::is_dir(old_root / name)) {
      if (auto r = copy_dir_recursive(old_root / name, new_root / name); !r) return r;
    }
  }
  // Unlike the files in the three folders, which replace their namesakes, the README is copied
  // only when the new folder has none.
  if (fsx::is_file(old_root / "README.txt") && !fsx::exists(new_root / "README.txt")) {
    if (auto r = fsx::copy_file(old_root / "README.txt", new_root / "README.txt"); !r) return r;
  }
  return {};
}

std::expected<std::string, std::string> activate_chat_root(const AppHandle& app, const fs::path& path, bool may_create,
                                                           const std::optional<fs::path>& previous) {
  // A relative path would mean another folder whenever the working directory changed, so it cannot
  // be stored.
  if (!path.is_absolute()) return std::unexpected(std::string("path must be absolute"));
  if (!fsx::exists(path)) {
    if (!may_create) return std::unexpected(std::string("folder does not exist"));
    if (auto r = core::create_dir_all(path); !r) return std::unexpected(r.error());
  }
  if (!fsx::is_dir(path)) return std::unexpected(std::string("path is not a directory"));
  auto root = fsx::canonical(path);
  if (!root) return std::unexpected(root.error());

  // A previous folder that is relative or no longer exists is passed over without an error;
  // activation goes on with nothing copied.
  if (previous && previous->is_absolute() && fsx::is_dir(*previous)) {
    auto old_root = fsx::canonical(*previous);
    if (!old_root) return std::unexpected(old_root.error());
    // Compared in canonical form, so a symbolic link to the same folder does not start a copy onto
    // itself.
    if (!paths_equal(*old_root, *root)) {
      if (auto r = migrate_chat_data_between_roots(*old_root, *root); !r) return std::unexpected(r.error());
    }
  }

  // Done after the copy, so that a `conversations` folder just brought over is seen. Creating an
  // empty `chats` beside it would hide those chats, because chats_dir prefers `chats`.
  fs::path chats = *root / "chats";
  if (!fsx::is_dir(chats)) {
    if (fsx::is_dir(*root / "conversations")) {
      chats = *root / "conversations";
    } else if (auto r = core::create_dir_all(chats); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = ensure_skill_layout(*root); !r) return std::unexpected(r.error());
  fs::path chats_readme_path = chats / "README.txt";
  if (!fsx::exists(chats_readme_path)) {
    std::string name = chats.filename().string();
    if (!core::is_valid_utf8(name)) name = "chats";
    if (auto r = core::write_file(chats_readme_path, chats_readme(name)); !r) return std::unexpected(r.error());
  }

  std::string stored = core::to_utf8_lossy(root->native());
  // The last step: if anything above fails, the settings file still names the former folder,
  // although the new one may already hold copied data.
  if (auto r = write_config(app, StorageConfig{stored}); !r) return std::unexpected(r.error());
  return stored;
}

namespace {
// Empty until set_folder_change_order is called. No lock guards it, so it has to be set before
// commands can run.
FolderChangeOrder folder_change_order;
}  // namespace

void set_folder_change_order(FolderChangeOrder order) { folder_change_order = std::move(order); }

// An installed order receives the change and must return its result; with none installed the
// change runs at once on the calling thread.
std::expected<std::string, std::string> change_folder_in_order(const FolderChange& change) {
  return folder_change_order ? folder_change_order(change) : change();
}

// Activates the stored folder again, which restores missing subfolders and README files. If that
// folder is gone, $HOME/Velmora is created and becomes the stored setting. A settings file that
// cannot be read is reported and not replaced by the default.
std::expected<std::string, std::string> ensure_chat_root(const AppHandle& app) {
  auto config = read_config(app);
  if (!config) return std::unexpected(config.error());
  if (*config && fsx::is_dir((*config)->chat_data_root))
    return activate_chat_root(app, (*config)->chat_data_root, false, std::nullopt);
  const char* home = std::getenv("HOME");
  if (!home || !core::is_valid_utf8(home)) return std::unexpected(std::string("HOME is not set"));
  return activate_chat_root(app, fs::path(home) / "Velmora", true, std::nullopt);
}

std::expected<void, std::string> append_diagnostics_line(const AppHandle& app, std::string_view line) {
  auto dir = app.app_config_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto r = core::create_dir_all(*dir); !r) return r;
  fs::path file = *dir / "velmora-diagnostics.log";
  // O_APPEND places each write at the current end of the file, so earlier lines are kept, and
  // O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(core::last_os_error_text());
  // The line and its line feed are joined first so that they go out through one write_all call.
  std::string bytes(line);
  bytes += '\n';
  // The result is held until the descriptor is closed, so a failed write does not leak it.
  auto written = core::write_all(fd, bytes);
  ::close(fd);
  if (!written) return written;
  return {};
}

}  // namespace velmora::data_folder
