#include <gtest/gtest.h>

#include <set>

#include "markdown_chat/tests/harness.hpp"
#include "data_folder/commands.hpp"
#include "data_folder/data_folder.hpp"

using namespace velmora;
using namespace velmora::bridge;
using namespace velmora::test;
namespace df = velmora::data_folder;

namespace {

// Every path below `root`, relative, folders ending in "/".
std::set<std::string> tree(const fs::path& root) {
  // A sorted set makes the comparison independent of the order in which the OS lists entries. The
  // trailing slash keeps a file and a folder of the same name apart.
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    out.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  return out;
}

}  // namespace

// Pins the complete result of a first start: the folder tree, both readme texts and the settings
// file byte for byte. Changing any of these texts means changing the expectation here too.
TEST(DataFolder, FreshHomeGetsTheDefaultFolderTreeReadmesAndSettingsBytes) {
  StoreHarness h;
  EXPECT_EQ(h.ok("desktop_get_chat_root"), Json());
  Json root = h.ok("desktop_ensure_chat_root");
  // The command returns the path with links resolved, so the expected value is built from the
  // canonical home; otherwise a home reached through a link would fail the comparison.
  fs::path expected = fs::canonical(h.home) / "Velmora";
  ASSERT_EQ(root, expected.string());
  EXPECT_EQ(tree(expected), (std::set<std::string>{"README.txt", "chats/", "chats/README.txt", "skills/",
                                                    "skills/drafts/", "skills/published/"}));
  std::string readme = slurp(expected / "README.txt");
  // The size counts UTF-8 bytes, not characters: every dash and bullet written as an escape below
  // takes three.
  EXPECT_EQ(readme.size(), 479u);
  EXPECT_EQ(readme,
            "Velmora \u2014 data folder\n"
            "\n"
            "\u2022 chats/ \u2014 each chat is a subfolder with conversation.md (and optional scheduled.json).\n"
            "  Legacy installs may still use conversations/ instead of chats/.\n"
            "\u2022 skills/drafts/ \u2014 unpublished skill drafts (*.skill.md); not on Tamberlo until you publish in "
            "the app.\n"
            "\u2022 skills/published/ \u2014 local copies of skills you opened or published (*.skill.md).\n"
            "\n"
            "You can edit these files in any text editor; keep YAML frontmatter intact so the app can read them.\n");
  EXPECT_EQ(slurp(expected / "chats" / "README.txt"),
            "Velmora \u2014 chats/\n"
            "\n"
            "\u2022 Each chat is a subfolder: a short title slug plus `--` and either the full chat UUID (initial \"New "
            "chat\") or a short hex id derived from the UUID once titled.\n"
            "\u2022 Optional category folders mirror the sidebar (YAML categoryPath), e.g. work/planning/my-topic--a1b2c3/ "
            "under chats/.\n"
            "\u2022 The transcript is conversation.md (UTF-8). Skill drafts live under skills/ at the data root.\n"
            "\u2022 Titles and timestamps live in the YAML header; renaming the folder to match a new title is optional "
            "\u2014 the app updates it when you rename the chat in the UI.\n"
            "\u2022 Do not delete the --- YAML blocks or ## headings if you want the app to keep reading the file.\n");
  // The settings are indented by two spaces and end without a newline.
  EXPECT_EQ(slurp(h.settings_file()), "{\n  \"chatDataRoot\": \"" + expected.string() + "\"\n}");
  // No temporary sibling may remain once the settings are written.
  EXPECT_FALSE(fs::exists(h.settings_file().string() + ".tmp"));
  EXPECT_EQ(h.ok("desktop_get_chat_root"), expected.string());
}

// Walks one settings file through its possible contents: null, an unknown key, a vanished folder
// and malformed text. Reading and ensuring differ in what they accept: the first returns the
// stored path as it is, the second needs a folder that exists.
TEST(DataFolder, SettingsFileStates) {
  StoreHarness h;
  fs::create_directories(h.settings_file().parent_path());
  // null: no setting; ensure then behaves as with no file.
  spit(h.settings_file(), " null\n");
  EXPECT_EQ(h.ok("desktop_get_chat_root"), Json());
  EXPECT_EQ(h.ok("desktop_ensure_chat_root"), (fs::canonical(h.home) / "Velmora").string());

  // A key left by a newer build is skipped.
  spit(h.settings_file(), "{\"future\": {\"x\": [1, 2]}, \"chatDataRoot\": \"/nowhere\"}");
  // Reading the root does not check that the folder exists, so the stored text comes back
  // unchanged.
  EXPECT_EQ(h.ok("desktop_get_chat_root"), "/nowhere");

  // A folder that disappeared is replaced by the default and the file rewritten.
  Json again = h.ok("desktop_ensure_chat_root");
  EXPECT_EQ(again, (fs::canonical(h.home) / "Velmora").string());
  EXPECT_EQ(h.ok("desktop_get_chat_root"), again);

  // Malformed files: every command that needs the folder reports the reader's text.
  struct Case { std::string text; std::string error; };
  // Columns count from 1 and point at the offending character. In the third case the first object
  // ends at column 21, a space follows, and the second brace is at 23; in the fourth the 1 stands
  // at 17. Empty input reports column 0, and the UTF-8 failure has no position.
  const Case cases[] = {
      {"not json", "expected ident at line 1 column 2"},
      {"{}", "missing field `chatDataRoot` at line 1 column 2"},
      {"{\"chatDataRoot\":\"/a\"} {}", "trailing characters at line 1 column 23"},
      {"{\"chatDataRoot\":1}", "invalid type: integer `1`, expected a string at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"chatDataRoot\":\"\xff\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    spit(h.settings_file(), c.text);
    EXPECT_EQ(h.err("desktop_get_chat_root"), c.error) << c.text;
    EXPECT_EQ(h.err("desktop_ensure_chat_root"), c.error) << c.text;
    EXPECT_EQ(slurp(h.settings_file()), c.text) << "a failed command must not rewrite the settings";
  }
  // Choosing a folder does not read the old settings, so it repairs a damaged file.
  h.ok("desktop_set_chat_root", Json{{"path", h.home.string()}, {"migrateFrom", nullptr}});
  EXPECT_EQ(h.ok("desktop_get_chat_root"), fs::canonical(h.home).string());
}

// Checks the order-free refusals first, then the clean-up of an accepted path. A refused path must
// leave no trace in the settings.
TEST(DataFolder, SetRootValidatesAndTrims) {
  StoreHarness h;
  spit(h.base / "a-file", "x");
  struct Case { std::string path; std::string error; };
  const Case cases[] = {
      {"relative/dir", "path must be absolute"},
      {"", "path must be absolute"},
      {(h.base / "missing").string(), "folder does not exist"},
      {(h.base / "a-file").string(), "path is not a directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.err("desktop_set_chat_root", Json{{"path", c.path}, {"migrateFrom", nullptr}}), c.error) << c.path;
  // All four refusals happen before anything is saved, so the settings file has not even been
  // created.
  EXPECT_FALSE(fs::exists(h.settings_file()));

  fs::create_directories(h.base / "d" / "sub");
  // Spaces, tabs and newlines around the path are cut off before it is checked, and the result is
  // stored in canonical form: `d/sub/..` becomes `d`. A migrateFrom of blanks alone counts as no
  // previous folder.
  EXPECT_EQ(h.ok("desktop_set_chat_root", Json{{"path", "  " + (h.base / "d" / "sub" / "..").string() + "\t\n"},
                                               {"migrateFrom", "   "}}),
            Json());
  EXPECT_EQ(h.ok("desktop_get_chat_root"), fs::canonical(h.base / "d").string());
  // A missing key is a different error from an empty path: it is refused while the arguments are
  // read and names the key and the command.
  EXPECT_EQ(h.err("desktop_set_chat_root", Json{{"migrateFrom", nullptr}}),
            "invalid args `path` for command `desktop_set_chat_root`: command desktop_set_chat_root missing required "
            "key path");
}

// An existing conversations folder takes the place of chats, and files the user already has are
// not overwritten.
TEST(DataFolder, LegacyConversationsFolderAndExistingReadmesAreKept) {
  StoreHarness h;
  fs::path root = h.base / "legacy";
  fs::create_directories(root / "conversations");
  spit(root / "README.txt", "my own notes");
  h.ok("desktop_set_chat_root", Json{{"path", root.string()}, {"migrateFrom", nullptr}});
  EXPECT_FALSE(fs::exists(root / "chats"));
  // The generated readme names the folder actually in use, both in its heading and in the text, so
  // the template has to take the name as a parameter or be replaced accordingly.
  EXPECT_TRUE(slurp(root / "conversations" / "README.txt").starts_with("Velmora \xe2\x80\x94 conversations/\n"));
  EXPECT_NE(slurp(root / "conversations" / "README.txt").find(" under conversations/.\n"), std::string::npos);
  EXPECT_EQ(slurp(root / "README.txt"), "my own notes");
  EXPECT_EQ(df::chats_dir(root), root / "conversations");
  // A file named chats does not count as the chats folder.
  fs::path other = h.base / "other";
  spit(other / "chats", "x");
  // The plain file blocks the creation of a folder with that name, and the OS text is passed on.
  EXPECT_EQ(h.err("desktop_set_chat_root", Json{{"path", other.string()}, {"migrateFrom", nullptr}}),
            "File exists (os error 17)");
  // A choice that fails leaves the previously configured root in force.
  EXPECT_EQ(h.ok("desktop_get_chat_root"), fs::canonical(root).string());
}

// Gives both roots a chat folder `a--1` so that merging shows. A file present in both takes the
// old root's content, a file only in the new root stays, and the old root is left intact because
// this is a copy, not a move.
TEST(DataFolder, MigrationCopiesChatsSkillsAndReadme) {
  StoreHarness h;
  fs::path old_root = h.base / "old", new_root = h.base / "new";
  spit(old_root / "chats" / "a--1" / "conversation.md", "old transcript");
  // The length is given because the data starts with a NUL byte; without it the string would be
  // empty.
  spit(old_root / "chats" / "a--1" / "attachments" / "f.bin", std::string("\0\1\2", 3));
  spit(old_root / "skills" / "drafts" / "new.skill.md", "draft");
  spit(old_root / "README.txt", "old readme");
  spit(old_root / "unrelated.txt", "stays behind");
  // The link points to an existing file, so its absence from the new root later shows that links
  // are skipped, not followed.
  fs::create_symlink(old_root / "unrelated.txt", old_root / "chats" / "link.txt");
  spit(new_root / "chats" / "a--1" / "conversation.md", "new transcript");
  spit(new_root / "chats" / "a--1" / "scheduled.json", "keep me");

  h.ok("desktop_set_chat_root", Json{{"path", new_root.string()}, {"migrateFrom", " " + old_root.string() + " "}});
  EXPECT_EQ(slurp(new_root / "chats" / "a--1" / "conversation.md"), "old transcript");
  EXPECT_EQ(slurp(new_root / "chats" / "a--1" / "attachments" / "f.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(slurp(new_root / "chats" / "a--1" / "scheduled.json"), "keep me");
  EXPECT_EQ(slurp(new_root / "skills" / "drafts" / "new.skill.md"), "draft");
  EXPECT_EQ(slurp(new_root / "README.txt"), "old readme");
  // Only chats, skills and the readme are carried over; other files at the old root are not.
  EXPECT_FALSE(fs::exists(new_root / "unrelated.txt"));
  // symlink_status looks at the link itself. A plain exists check follows links and would also
  // report false for a copied link with a missing target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_root / "chats" / "link.txt")));
  EXPECT_EQ(slurp(old_root / "chats" / "a--1" / "conversation.md"), "old transcript");
  EXPECT_EQ(h.ok("desktop_get_chat_root"), fs::canonical(new_root).string());

  // A previous folder that is the new one (here through a link) copies nothing onto itself.
  fs::create_directory_symlink(new_root, h.base / "link-to-new");
  h.ok("desktop_set_chat_root", Json{{"path", new_root.string()}, {"migrateFrom", (h.base / "link-to-new").string()}});
  // Copying a file onto itself could truncate it before it is read, so the transcript still being
  // there is the point of this check.
  EXPECT_EQ(slurp(new_root / "chats" / "a--1" / "conversation.md"), "old transcript");
  // Relative or missing previous folders are ignored.
  for (const std::string& prev : {std::string("relative/old"), (h.base / "gone").string()})
    EXPECT_EQ(h.ok("desktop_set_chat_root", Json{{"path", new_root.string()}, {"migrateFrom", prev}}), Json());
  // Repeated and trailing slashes do not count in this comparison.
  EXPECT_TRUE(df::paths_equal("/a//b/", "/a/b"));
  EXPECT_FALSE(df::paths_equal("/a/b", "/a/c"));
  // The two paths differ as text, so equality here has to come from both leading to the same
  // folder.
  EXPECT_TRUE(df::paths_equal_or_same_file(new_root, h.base / "link-to-new"));
  // Two paths that do not exist are not the same file; a failed lookup must not be read as a
  // match.
  EXPECT_FALSE(df::paths_equal_or_same_file(h.base / "gone", h.base / "gone2"));
}

// Here the destination `old/chats/moved-here` lies inside the tree being copied, so it is itself
// an entry of the source.
TEST(DataFolder, MigrationIntoAFolderInsideTheOldChatsFolderCopiesOnce) {
  StoreHarness h;
  fs::path old_root = h.base / "old";
  spit(old_root / "chats" / "a--1" / "conversation.md", "old transcript");
  fs::path new_root = old_root / "chats" / "moved-here";
  fs::create_directories(new_root);
  // The copy of the old chats folder must not descend into its own destination, which lies
  // inside it; doing so copied the tree into itself until the paths grew too long.
  h.ok("desktop_set_chat_root", Json{{"path", new_root.string()}, {"migrateFrom", old_root.string()}});
  EXPECT_EQ(slurp(new_root / "chats" / "a--1" / "conversation.md"), "old transcript");
  // If the copy entered its own destination, the new chats folder would show up again under this
  // path.
  EXPECT_FALSE(fs::exists(new_root / "chats" / "moved-here" / "chats"));
  EXPECT_EQ(h.ok("desktop_get_chat_root"), fs::canonical(new_root).string());
}

// The byte 0xE9 alone is not valid UTF-8 and JSON text cannot carry it. The command still
// succeeds, and the reply has the three bytes EF BF BD, U+FFFD, in its place.
TEST(DataFolder, NonUtf8FolderNameIsStoredWithReplacementCharacters) {
  StoreHarness h;
  fs::path root = h.base / std::string("caf\xe9");
  fs::create_directories(root);
  h.ok("desktop_set_chat_root", Json{{"path", root.string()}, {"migrateFrom", nullptr}});
  EXPECT_EQ(h.ok("desktop_get_chat_root"), fs::canonical(h.base).string() + "/caf\xef\xbf\xbd");
}

// A HOME that is not valid UTF-8 gets the same error as one that is not set.
TEST(DataFolder, HomeMustBeSetForTheDefault) {
  StoreHarness h;
  ::unsetenv("HOME");
  EXPECT_EQ(h.err("desktop_ensure_chat_root"), "HOME is not set");
  ::setenv("HOME", "\xff", 1);
  EXPECT_EQ(h.err("desktop_ensure_chat_root"), "HOME is not set");
  // Both failures come before the settings are written.
  EXPECT_FALSE(fs::exists(h.settings_file()));
}

TEST(DataFolder, ChatCommandsNeedAConfiguredFolder) {
  StoreHarness h;
  // The two lookups treat an unset folder differently: require_data_root makes it an error, while
  // configured_data_root succeeds with an empty optional.
  EXPECT_EQ(df::require_data_root(h.app).error(), "chat data folder is not configured");
  EXPECT_EQ(df::configured_data_root(h.app).value(), std::nullopt);
  // Without a config folder the settings file has no location, so even reading the root fails.
  h.app.config_dir.reset();
  EXPECT_EQ(h.err("desktop_get_chat_root"), "unknown path");
}

// Each call adds its text plus one newline. An empty line therefore gives a bare newline, and
// newlines inside the text are kept, so one call can fill several lines of the log.
TEST(Diagnostics, AppendsLinesCreatingFolderAndFile) {
  StoreHarness h;
  fs::path log = *h.app.config_dir / "velmora-diagnostics.log";
  EXPECT_EQ(h.ok("desktop_append_diagnostics_line", Json{{"line", "first"}}), Json());
  h.ok("desktop_append_diagnostics_line", Json{{"line", ""}});
  h.ok("desktop_append_diagnostics_line", Json{{"line", "two\nlines \xe2\x9c\x93"}});
  EXPECT_EQ(slurp(log), "first\n\ntwo\nlines \xe2\x9c\x93\n");
  // Removing the log between calls shows that the next call creates it afresh and does not go on
  // writing to the deleted file.
  fs::remove(log);
  h.ok("desktop_append_diagnostics_line", Json{{"line", "again"}});
  EXPECT_EQ(slurp(log), "again\n");
  // A folder where the file should be: the OS text.
  fs::remove(log);
  fs::create_directories(log);
  EXPECT_EQ(h.err("desktop_append_diagnostics_line", Json{{"line", "x"}}), "Is a directory (os error 21)");
}

// Replaces the system dialog with a function that returns a prepared answer, so every outcome can
// be checked without a desktop.
TEST(PickChatRoot, ReturnsTheChosenPathOrNull) {
  std::string seen_title;
  auto chosen = [&](std::expected<std::optional<fs::path>, std::string> answer) {
    return df::pick_chat_root_with([&](const platform::file_chooser::Options& o) {
      // The options are captured here because the title is checked after the call has returned.
      seen_title = o.title;
      EXPECT_FALSE(o.multiple);
      return answer;
    });
  };
  EXPECT_EQ(chosen(std::optional<fs::path>("/home/u/Velmora data")), "/home/u/Velmora data");
  EXPECT_EQ(seen_title, "Choose folder for Velmora data");
  // As with the stored root, a byte that is not UTF-8 becomes U+FFFD in the reply.
  EXPECT_EQ(chosen(std::optional<fs::path>(std::string("/home/u/caf\xe9"))), "/home/u/caf\xef\xbf\xbd");
  EXPECT_EQ(chosen(std::optional<fs::path>()), Json());
  // A chooser that fails gives null just like a cancelled one, so the caller cannot tell the two
  // apart from the reply.
  EXPECT_EQ(chosen(std::unexpected(std::string("no portal and no zenity"))), Json());
}
