// Confined data-folder file access through the command table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.hpp"
#include "time_limit.hpp"

using namespace velmora;
using namespace velmora::bridge;
using namespace velmora::vault_test;

namespace {
// The expected error texts, written out in full because the page receives exactly these strings.
// They stand in the order in which the checks apply.
constexpr const char* kEmpty = "path must not be empty";
constexpr const char* kNotRelative = "path must be relative and must not contain '..'";
constexpr const char* kSegment = "invalid path segment";
// This one depends on the links found on disk; the three above follow from the text of the path
// alone.
constexpr const char* kEscapes = "path escapes data root";
}  // namespace

// Checks the rules that look only at the path's text, and which of them wins when several apply.
// "/etc/passwd" also has an empty first segment, yet it must be reported as not relative. A
// segment that merely starts with two dots, such as "..x", is refused, while "b.." is accepted.
// Both slash and backslash separate segments for these checks.
TEST(VaultPaths, LexicalRulesInOrder) {
  Harness h;
  struct Case {
    const char* rel;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"", kEmpty},
      {" \t\n", kEmpty},
      {"/etc/passwd", kNotRelative},
      {"..", kNotRelative},
      {"../x", kNotRelative},
      {"..x", kNotRelative},
      {"a/..b", kNotRelative},
      {"a/../b", kNotRelative},
      {"\\etc", kNotRelative},
      {"a\\..\\b", kNotRelative},
      {"a//b", kSegment},
      {"./a", kSegment},
      {"a/./b", kSegment},
      {"a/", kSegment},
      {"a\\\\b", kSegment},
      {"a/b", nullptr},
      {"a\\b", nullptr},
      {"a/b..", nullptr},
      {" .x/y ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // The accepted paths need not exist: these commands answer null or false for them, which still
    // counts as success.
    for (const char* cmd : {"desktop_vault_read_utf8", "desktop_vault_exists", "desktop_vault_is_directory"}) {
      auto r = h.call(cmd, {{"relPath", c.rel}});
      if (c.error) {
        ASSERT_FALSE(r.has_value()) << cmd;
        EXPECT_EQ(r.error(), c.error) << cmd;
      } else {
        EXPECT_TRUE(r.has_value()) << cmd << ": " << r.error();
      }
    }
    // The commands that change the disk are tried with refused paths only, so the table creates
    // nothing in the data folder.
    if (c.error) {
      EXPECT_EQ(h.err("desktop_vault_mkdir", {{"relDir", c.rel}}), c.error);
      EXPECT_EQ(h.err("desktop_vault_write_utf8", {{"relPath", c.rel}, {"content", "x"}}), c.error);
    }
  }
  // Only the empty folder name lists the data folder itself; the others are checked.
  EXPECT_EQ(h.err("desktop_vault_list_names", {{"relDir", "../outside"}}), kNotRelative);
  EXPECT_EQ(h.err("desktop_vault_list_names", {{"relDir", "a//b"}}), kSegment);
  // A single blank is treated like an empty name and lists the data folder, though the same text
  // is an error as a relPath.
  EXPECT_TRUE(h.ok("desktop_vault_list_names", {{"relDir", " "}}).is_array());

  // On this platform a backslash is part of a name: a\b is one file.
  h.ok("desktop_vault_write_utf8", {{"relPath", "a\\b"}, {"content", "one"}});
  EXPECT_EQ(slurp(h.root / "a\\b"), "one");
  // The checks split at the backslash but the file system does not, so no folder "a" may appear.
  EXPECT_FALSE(fs::exists(h.root / "a" / "b"));
}

// Sends each path to all eight commands that take one, and to both arguments of rename. The same
// text must come back each time, before anything on disk is touched.
TEST(VaultPaths, ControlCharactersAreRefusedByEveryCommand) {
  // The system calls end a name at a NUL: "keep.md\0.tmp" would act on "keep.md".
  Harness h;
  spit(h.root / "keep.md", "kept");
  fs::create_directories(h.root / "dir");
  // The lengths are given because a string built from a bare literal would stop at the NUL:
  // "keep.md\0.tmp" is 7 + 1 + 4 = 12 bytes. "\x1f" and "b" are separate literals because the
  // escape would otherwise take the b as another hex digit. The leading tab and the trailing
  // carriage return show that such characters are not trimmed away first.
  const std::string paths[] = {
      std::string("keep.md\0.tmp", 12), std::string("dir\0/x", 6), std::string("\0", 1),
      "keep.md\x01", "dir/\x1f" "b",   "a\nb",   "\tkeep.md",   "keep.md\r",
  };
  constexpr const char* kControl = "path must not contain control characters";
  for (const auto& p : paths) {
    SCOPED_TRACE(::testing::PrintToString(p));
    for (const char* cmd : {"desktop_vault_read_utf8", "desktop_vault_exists", "desktop_vault_is_directory",
                            "desktop_vault_remove"})
      EXPECT_EQ(h.err(cmd, {{"relPath", p}}), kControl) << cmd;
    EXPECT_EQ(h.err("desktop_vault_write_utf8", {{"relPath", p}, {"content", "overwritten"}}), kControl);
    EXPECT_EQ(h.err("desktop_vault_mkdir", {{"relDir", p}}), kControl);
    EXPECT_EQ(h.err("desktop_vault_list_names", {{"relDir", p}}), kControl);
    EXPECT_EQ(h.err("desktop_vault_rename", {{"fromRelPath", p}, {"toRelPath", "moved.md"}}), kControl);
    EXPECT_EQ(h.err("desktop_vault_rename", {{"fromRelPath", "keep.md"}, {"toRelPath", p}}), kControl);
  }
  // Had a command cut the name at the NUL, this file would have been removed, overwritten or
  // moved.
  EXPECT_EQ(slurp(h.root / "keep.md"), "kept");
  EXPECT_FALSE(fs::exists(h.root / "moved.md"));
  // Blank text is still the empty path; DEL and non-ASCII text are no C0 controls.
  EXPECT_EQ(h.err("desktop_vault_read_utf8", {{"relPath", " \t\n"}}), "path must not be empty");
  // The two bytes of é are c3 and a9 and DEL is 7f, all above 1f, the last C0 control. Only
  // acceptance matters here, so either boolean will do.
  EXPECT_TRUE(h.ok("desktop_vault_exists", {{"relPath", "caf\xC3\xA9 \x7f.md"}}).is_boolean());
}

// Builds links of many shapes and checks that what counts is where a path finally leads, not how
// the link is written or which way it goes. Links that end outside are refused by the readers and
// writers alike; links that end inside behave like their targets.
TEST(VaultPaths, LinksMayNotLeadOutOfTheDataFolder) {
  Harness h;
  spit(h.outside / "secret.txt", "outside secret");
  spit(h.root / "sub" / "f.txt", "inside");
  fs::create_symlink(h.outside, h.root / "out");                            // absolute, outside
  // A relative link is resolved from the folder that holds it, so this leads to the folder beside
  // the data folder.
  fs::create_symlink("../outside", h.root / "rel_out");                     // relative, outside
  fs::create_symlink(h.outside / "not-yet.txt", h.root / "dangling_out");   // dangling, outside
  fs::create_symlink("../../outside", h.root / "sub" / "up");               // climbs out from below
  fs::create_symlink("sub", h.root / "in_link");                            // relative, inside
  fs::create_symlink(h.root / "sub", h.root / "abs_in");                    // absolute, inside
  fs::create_symlink("sub/later.txt", h.root / "dangling_in");              // dangling, inside
  // "in_link" leads to "sub", the ".." goes back to the data folder, and the rest names the file.
  // Dots inside a link's target are therefore allowed, unlike dots in a path that is passed in.
  fs::create_symlink("in_link/../sub/f.txt", h.root / "chain");             // through another link
  fs::create_symlink("../data/sub", h.root / "reenter");                    // climbs out and back in
  fs::create_symlink("../data_alias/../outside", h.root / "alias_out");     // out through an outside link
  // Created after a link that already passes through it, which works because a link's target need
  // not exist when the link is made.
  fs::create_symlink(h.tmp / "data", h.tmp / "data_alias");
  fs::create_symlink(h.tmp / "data_alias" / "sub", h.root / "via_alias");   // absolute, through an outside link

  for (const char* p : {"out/secret.txt", "rel_out/secret.txt", "sub/up/secret.txt", "dangling_out", "out",
                        "alias_out/secret.txt"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(h.err("desktop_vault_read_utf8", {{"relPath", p}}), kEscapes);
    EXPECT_EQ(h.err("desktop_vault_exists", {{"relPath", p}}), kEscapes);
    EXPECT_EQ(h.err("desktop_vault_is_directory", {{"relPath", p}}), kEscapes);
    EXPECT_EQ(h.err("desktop_vault_write_utf8", {{"relPath", p}, {"content", "pwned"}}), kEscapes);
    // "/made" is appended so that the folder to create lies beyond the link. Some of these paths
    // name a file or nothing at all, and the escape must still be the error reported.
    EXPECT_EQ(h.err("desktop_vault_mkdir", {{"relDir", std::string(p) + "/made"}}), kEscapes);
    EXPECT_EQ(h.err("desktop_vault_list_names", {{"relDir", p}}), kEscapes);
  }
  EXPECT_EQ(h.err("desktop_vault_write_utf8", {{"relPath", "out/new.txt"}, {"content", "x"}}), kEscapes);
  // An ordinary open with create would follow this link and make the file outside.
  EXPECT_EQ(h.err("desktop_vault_write_utf8", {{"relPath", "dangling_out"}, {"content", "x"}}), kEscapes);
  EXPECT_EQ(slurp(h.outside / "secret.txt"), "outside secret");
  // "outside secret" is 14 bytes long, so the refused writes neither shortened nor extended it.
  EXPECT_EQ(fs::directory_entry(h.outside / "secret.txt").file_size(), 14u);
  EXPECT_FALSE(fs::exists(h.outside / "not-yet.txt"));
  EXPECT_FALSE(fs::exists(h.outside / "new.txt"));
  EXPECT_FALSE(fs::exists(h.outside / "made"));

  // Links that stay inside work like their targets.
  for (const char* p : {"in_link/f.txt", "abs_in/f.txt", "chain", "via_alias/f.txt", "reenter/f.txt"}) {
    SCOPED_TRACE(p);
    // "reenter" passes through the parent folder and "via_alias" through a link outside, but both
    // end in "sub" and are accepted.
    EXPECT_EQ(h.ok("desktop_vault_read_utf8", {{"relPath", p}}), "inside");
    EXPECT_EQ(h.ok("desktop_vault_exists", {{"relPath", p}}), true);
  }
  EXPECT_EQ(h.ok("desktop_vault_is_directory", {{"relPath", "in_link"}}), true);
  // "up" leads outside and is still listed, because listing gives names and does not follow the
  // entries. This has to run before the write below, which adds "later.txt" to the same folder.
  EXPECT_EQ(h.ok("desktop_vault_list_names", {{"relDir", "abs_in"}}), Json({"f.txt", "up"}));
  // A dangling link inside does not exist, and writing through it creates its target.
  EXPECT_EQ(h.ok("desktop_vault_exists", {{"relPath", "dangling_in"}}), false);
  h.ok("desktop_vault_write_utf8", {{"relPath", "dangling_in"}, {"content", "later"}});
  EXPECT_EQ(slurp(h.root / "sub" / "later.txt"), "later");
  // The write must land in the target and leave the link in place, not put a file where the link
  // was.
  EXPECT_TRUE(fs::is_symlink(h.root / "dangling_in"));

  // A loop of links is a failure to look for the readers and an error for the writers.
  fs::create_symlink("loop_b", h.root / "loop_a");
  fs::create_symlink("loop_a", h.root / "loop_b");
  // With a loop there is no final target to judge, so this is not reported as an escape.
  EXPECT_EQ(h.ok("desktop_vault_read_utf8", {{"relPath", "loop_a"}}), Json(nullptr));
  EXPECT_EQ(h.ok("desktop_vault_exists", {{"relPath", "loop_a"}}), false);
  EXPECT_EQ(h.err("desktop_vault_write_utf8", {{"relPath", "loop_a"}, {"content", "x"}}),
            "Too many levels of symbolic links (os error 40)");
}

// Walks through the everyday commands on one data folder. Later parts use the files made by
// earlier ones, so the order of the blocks matters.
TEST(VaultCommands, ReadWriteListMkdir) {
  Harness h;
  // Listing: bytes order, dot names included, "." and ".." never.
  for (const char* n : {"b", "a", "B", ".hidden"}) spit(h.root / "dir" / n, "");
  fs::create_directories(h.root / "dir" / "sub");
  // The target does not exist, but the link is an entry of the folder and must be listed.
  fs::create_symlink("nowhere", h.root / "dir" / "link");
  // This name is not valid UTF-8 and is missing from the list expected below; it does not make the
  // listing fail.
  spit(h.root / "dir" / std::string("bad\xff", 4), "");
  // Sorting is by byte value: "." is 2e, "B" is 42 and "a" is 61, so capitals come before small
  // letters.
  EXPECT_EQ(h.ok("desktop_vault_list_names", {{"relDir", "dir"}}), Json({".hidden", "B", "a", "b", "link", "sub"}));
  // Listing a file gives an empty list just as a missing folder does, not an error.
  EXPECT_EQ(h.ok("desktop_vault_list_names", {{"relDir", "dir/a"}}), Json::array());
  EXPECT_EQ(h.ok("desktop_vault_list_names", {{"relDir", "missing"}}), Json::array());
  EXPECT_EQ(h.ok("desktop_vault_list_names", {{"relDir", ""}}), Json({"dir"}));

  // Writing three folders deep creates them; writing again replaces the whole content.
  h.ok("desktop_vault_write_utf8", {{"relPath", "x/y/z/f.json"}, {"content", "{\n  \"a\": 1\n}"}});
  EXPECT_EQ(slurp(h.root / "x/y/z/f.json"), "{\n  \"a\": 1\n}");
  // The new content is 2 bytes long and the old one 12, so anything left over from the old text
  // would show in the next read.
  h.ok("desktop_vault_write_utf8", {{"relPath", "x/y/z/f.json"}, {"content", "é"}});
  EXPECT_EQ(h.ok("desktop_vault_read_utf8", {{"relPath", "x/y/z/f.json"}}), "é");
  h.ok("desktop_vault_write_utf8", {{"relPath", "x/y/z/f.json"}, {"content", ""}});
  // An empty file must read as "" so that callers can tell it from the null of a missing one.
  EXPECT_EQ(h.ok("desktop_vault_read_utf8", {{"relPath", "x/y/z/f.json"}}), "");

  // Reading: null for what is not a file.
  EXPECT_EQ(h.ok("desktop_vault_read_utf8", {{"relPath", "x/y"}}), Json(nullptr));
  EXPECT_EQ(h.ok("desktop_vault_read_utf8", {{"relPath", "x/nothing.txt"}}), Json(nullptr));
  // "dir/a" is a file, so nothing can lie below it. The reader treats that as not found.
  EXPECT_EQ(h.ok("desktop_vault_read_utf8", {{"relPath", "dir/a/below"}}), Json(nullptr));
  // c3 opens a two-byte character, but 28 cannot continue it. Invalid text is an error here and is
  // not repaired.
  spit(h.root / "bin.dat", std::string("\xc3\x28", 2));
  EXPECT_EQ(h.err("desktop_vault_read_utf8", {{"relPath", "bin.dat"}}), "stream did not contain valid UTF-8");

  // Mkdir: with ancestors; an existing folder is fine.
  h.ok("desktop_vault_mkdir", {{"relDir", "team-vault/reference/deep"}});
  EXPECT_TRUE(fs::is_directory(h.root / "team-vault/reference/deep"));
  h.ok("desktop_vault_mkdir", {{"relDir", "team-vault"}});

  // Exists and is-directory.
  struct Probe { const char* rel; bool exists; bool dir; };
  // "dir/link" is listed above but does not exist here, because this question is about the link's
  // target.
  for (Probe p : {Probe{"x/y", true, true}, Probe{"x/y/z/f.json", true, false}, Probe{"nothing", false, false},
                  Probe{"dir/link", false, false}, Probe{"dir/a/below", false, false}}) {
    SCOPED_TRACE(p.rel);
    EXPECT_EQ(h.ok("desktop_vault_exists", {{"relPath", p.rel}}), p.exists);
    EXPECT_EQ(h.ok("desktop_vault_is_directory", {{"relPath", p.rel}}), p.dir);
  }

  // What stands in the way gives the operating system's text.
  struct Blocked { const char* cmd; const char* key; const char* rel; const char* text; };
  // The same obstacles that make readers answer null or false are errors for the commands that
  // write. A file on the way gives "Not a directory", while mkdir on the file itself gives "File
  // exists".
  for (Blocked b : {Blocked{"desktop_vault_write_utf8", "relPath", "dir/a/below.txt", "Not a directory (os error 20)"},
                    Blocked{"desktop_vault_write_utf8", "relPath", "x/y", "Is a directory (os error 21)"},
                    Blocked{"desktop_vault_mkdir", "relDir", "dir/a", "File exists (os error 17)"},
                    Blocked{"desktop_vault_mkdir", "relDir", "dir/a/sub", "Not a directory (os error 20)"}}) {
    SCOPED_TRACE(b.rel);
    Json args{{b.key, b.rel}};
    // Without this the call would fail earlier, on the missing argument, and never reach the file
    // system.
    if (std::string(b.cmd) == "desktop_vault_write_utf8") args["content"] = "x";
    EXPECT_EQ(h.err(b.cmd, args), b.text);
  }
  EXPECT_EQ(slurp(h.root / "dir" / "a"), "");

  // Root may read a file whatever its permission bits say, so the check makes sense only for other
  // users.
  if (::geteuid() != 0) {
    spit(h.root / "locked.txt", "x");
    fs::permissions(h.root / "locked.txt", fs::perms::none);
    // Unlike a missing file, one that exists but may not be read is an error and not null.
    EXPECT_EQ(h.err("desktop_vault_read_utf8", {{"relPath", "locked.txt"}}), "Permission denied (os error 13)");
  }
}

// Covers the states the setting can be in: absent, null, of the wrong type, and naming a folder
// that has gone. It also fixes which error comes first when several apply.
TEST(VaultCommands, DataFolderSetting) {
  {
    Harness h(false);
    // "../x" breaks the path rules as well, yet the missing data folder is reported, because the
    // folder is looked up before the path is checked.
    for (auto [cmd, args] : std::initializer_list<std::pair<const char*, Json>>{
             {"desktop_vault_list_names", {{"relDir", ""}}},
             {"desktop_vault_read_utf8", {{"relPath", "../x"}}},
             {"desktop_vault_write_utf8", {{"relPath", "a"}, {"content", "b"}}},
             {"desktop_vault_mkdir", {{"relDir", "a"}}},
             {"desktop_vault_exists", {{"relPath", "a"}}},
             {"desktop_vault_is_directory", {{"relPath", "a"}}}}) {
      EXPECT_EQ(h.err(cmd, args), "chat data root not configured") << cmd;
    }
    EXPECT_EQ(h.ok("desktop_vault_picks_from_paths", {{"paths", Json::array()}}), Json::array());
    // A settings file that holds just null counts as no setting, not as a broken one. The running
    // harness notices the change because the file is read on every call.
    spit(h.tmp / "config" / "chat_storage.json", "null");
    EXPECT_EQ(h.err("desktop_vault_exists", {{"relPath", "a"}}), "chat data root not configured");
    spit(h.tmp / "config" / "chat_storage.json", "{\"chatDataRoot\": 3}");
    // The expected text is taken from the settings reader itself, which shows that the command
    // passes its error on unchanged.
    auto settings = data_folder::read_config(h.app);
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(h.err("desktop_vault_exists", {{"relPath", "a"}}), settings.error());
  }
  {
    // A data folder that has disappeared: readers find nothing, writers create it again.
    Harness h;
    // The setting still names the folder, so this is not the "not configured" case.
    fs::remove_all(h.root);
    EXPECT_EQ(h.ok("desktop_vault_list_names", {{"relDir", ""}}), Json::array());
    EXPECT_EQ(h.ok("desktop_vault_read_utf8", {{"relPath", "a/b.txt"}}), Json(nullptr));
    EXPECT_EQ(h.ok("desktop_vault_exists", {{"relPath", "a"}}), false);
    h.ok("desktop_vault_write_utf8", {{"relPath", "a/b.txt"}, {"content", "back"}});
    EXPECT_EQ(slurp(h.root / "a" / "b.txt"), "back");
  }
  {
    // Argument decoding comes first.
    Harness h(false);
    // No data folder is configured either, but the missing argument is the error that must be
    // reported.
    EXPECT_EQ(h.err("desktop_vault_write_utf8", {{"relPath", "a"}}),
              "invalid args `content` for command `desktop_vault_write_utf8`: command desktop_vault_write_utf8 "
              "missing required key content");
  }
}

// A named pipe in the data folder reads as no file and cannot be written through; neither
// waits for the other end.
TEST(VaultCommands, PipeInTheDataFolderNeverHangs) {
  Harness h;
  // Neither end of the pipe is ever opened by the test, so a blocking open for reading or for
  // writing would wait without end.
  ASSERT_EQ(::mkfifo((h.root / "pipe.md").c_str(), 0600), 0);
  Json read, exists, is_dir;
  std::string written;
  ASSERT_TRUE(velmora::testing::finishes_within(std::chrono::seconds(5), [&] {
    read = h.ok("desktop_vault_read_utf8", {{"relPath", "pipe.md"}});
    written = h.err("desktop_vault_write_utf8", {{"relPath", "pipe.md"}, {"content", "x"}});
    exists = h.ok("desktop_vault_exists", {{"relPath", "pipe.md"}});
    is_dir = h.ok("desktop_vault_is_directory", {{"relPath", "pipe.md"}});
  })) << "a named pipe in the data folder hung a vault command";
  // A default-made Json is null, the same answer as for a missing file.
  EXPECT_EQ(read, Json());
  // Error 6 is what Linux gives when a pipe is opened for writing without waiting and no reader
  // has it open.
  EXPECT_EQ(written, "No such device or address (os error 6)");
  // Something does stand at that name, so exists answers true although there is no content to
  // read.
  EXPECT_EQ(exists, true);
  EXPECT_EQ(is_dir, false);
}

// Saving must put a new file under the name and leave the old file's data alone. That is checked
// in two ways: through a descriptor opened before the write, and through a second name outside the
// data folder.
TEST(VaultCommands, WritesReplaceTheFileInsteadOfWritingIntoIt) {
  Harness h;
  spit(h.root / "notes.txt", "old content");
  ::chmod((h.root / "notes.txt").c_str(), 0640);
  // Someone holding the old file open (a reader, or a killed writer's victim) keeps it whole.
  int held = ::open((h.root / "notes.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // A hard link to a file outside the data folder is not written through.
  spit(h.outside / "target.txt", "outside");
  // A hard link is a second name for the same data and has no target to resolve, so the link
  // checks cannot notice it. Replacing the entry is what keeps the outside file unchanged.
  fs::create_hard_link(h.outside / "target.txt", h.root / "linked.txt");

  h.ok("desktop_vault_write_utf8", {{"relPath", "notes.txt"}, {"content", "new"}});
  h.ok("desktop_vault_write_utf8", {{"relPath", "linked.txt"}, {"content", "pwned"}});

  EXPECT_EQ(slurp(h.root / "notes.txt"), "new");
  char buf[32] = {};
  // The descriptor still belongs to the old file: "old content" is 11 bytes, and the zeroed buffer
  // ends the string for the comparison after it.
  EXPECT_EQ(::pread(held, buf, sizeof buf, 0), 11);
  EXPECT_EQ(std::string(buf), "old content");
  ::close(held);
  // The new file must take over the mode 0640 set above, not the default for new files.
  EXPECT_EQ(fs::status(h.root / "notes.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(slurp(h.root / "linked.txt"), "pwned");
  EXPECT_EQ(slurp(h.outside / "target.txt"), "outside");
  // No temporary sibling is left behind.
  EXPECT_EQ(h.ok("desktop_vault_list_names", {{"relDir", ""}}), Json({"linked.txt", "notes.txt"}));
}

TEST(VaultCommands, ReadsAreCappedBySize) {
  Harness h;
  // Sparse: the size is what counts, not the bytes on disk.
  spit(h.root / "big.bin", "");
  // One byte over 64 MiB, the smallest size that must be refused.
  ASSERT_EQ(::truncate((h.root / "big.bin").c_str(), 64ll * 1024 * 1024 + 1), 0);
  // The message names the path as the caller gave it, relative to the data folder, where a refused
  // pick shows the full path.
  EXPECT_EQ(h.err("desktop_vault_read_utf8", {{"relPath", "big.bin"}}), "file is too large to read: big.bin (limit 64 MiB)");
  spit(h.root / "small.txt", "fine");
  EXPECT_EQ(h.ok("desktop_vault_read_utf8", {{"relPath", "small.txt"}}), "fine");
}

// First tries moves and removals that must be refused and checks that nothing changed, then the
// permitted ones. Removing acts on the entry itself, and renaming must not overwrite anything.
TEST(VaultCommands, RemoveAndRenameStayInsideTheDataFolder) {
  Harness h;
  spit(h.outside / "secret.txt", "outside secret");
  spit(h.root / "shared-context/work/items/n1.json", "{}");
  spit(h.root / "shared-context/work/.chunks/n1.json", "{}");
  spit(h.root / "sub/f.txt", "inside");
  fs::create_symlink(h.outside, h.root / "out");
  fs::create_symlink(h.outside / "secret.txt", h.root / "secret_link");
  fs::create_symlink("sub/f.txt", h.root / "in_link");

  // The lexical rules and links that lead out hold for both paths of both commands.
  struct Refused {
    const char* from;
    const char* to;  // nullptr: remove
    const char* error;
  };
  // Each rename row has one bad path, first as the source and then as the target, because both are
  // checked. "out/secret.txt" goes through a link that leads outside and is refused for that.
  for (Refused r : {Refused{"../outside/secret.txt", nullptr, kNotRelative}, Refused{"a/../../x", nullptr, kNotRelative},
                    Refused{"out/secret.txt", nullptr, kEscapes}, Refused{"", nullptr, kEmpty},
                    Refused{"a//b", nullptr, kSegment},
                    Refused{"out/secret.txt", "taken.txt", kEscapes}, Refused{"sub/f.txt", "out/stolen.txt", kEscapes},
                    Refused{"sub/f.txt", "../outside/stolen.txt", kNotRelative}, Refused{"../outside", "here", kNotRelative},
                    Refused{"sub", "", kEmpty}}) {
    SCOPED_TRACE(std::string(r.from) + " -> " + (r.to ? r.to : "(remove)"));
    // A row without a target is a remove.
    if (r.to)
      EXPECT_EQ(h.err("desktop_vault_rename", {{"fromRelPath", r.from}, {"toRelPath", r.to}}), r.error);
    else
      EXPECT_EQ(h.err("desktop_vault_remove", {{"relPath", r.from}}), r.error);
  }
  EXPECT_EQ(slurp(h.outside / "secret.txt"), "outside secret");
  EXPECT_FALSE(fs::exists(h.outside / "stolen.txt"));
  // The source of the refused moves must still be in its place.
  EXPECT_EQ(slurp(h.root / "sub/f.txt"), "inside");

  // Remove: the file goes; nothing there answers false; a link goes, never what it points to.
  EXPECT_EQ(h.ok("desktop_vault_remove", {{"relPath", "shared-context/work/items/n1.json"}}), true);
  EXPECT_FALSE(fs::exists(h.root / "shared-context/work/items/n1.json"));
  // Removing the same file again answers false, so a caller may repeat the command without
  // handling an error.
  EXPECT_EQ(h.ok("desktop_vault_remove", {{"relPath", "shared-context/work/items/n1.json"}}), false);
  EXPECT_EQ(h.ok("desktop_vault_remove", {{"relPath", "nothing/here.json"}}), false);
  // Reading through such a link is refused, but the link itself lies in the data folder and may be
  // removed.
  EXPECT_EQ(h.ok("desktop_vault_remove", {{"relPath", "secret_link"}}), true);
  EXPECT_FALSE(fs::is_symlink(h.root / "secret_link"));
  EXPECT_EQ(slurp(h.outside / "secret.txt"), "outside secret");
  EXPECT_EQ(h.ok("desktop_vault_remove", {{"relPath", "in_link"}}), true);
  EXPECT_EQ(slurp(h.root / "sub/f.txt"), "inside");
  // Remove takes files and links only; a folder is refused and keeps its content.
  EXPECT_EQ(h.err("desktop_vault_remove", {{"relPath", "shared-context/work"}}), "Is a directory (os error 21)");

  // Rename: a folder moves whole; the target's missing folders are made; a taken name is never replaced.
  h.ok("desktop_vault_rename", {{"fromRelPath", "shared-context/work"}, {"toRelPath", "shared-context/job"}});
  // The dot folder inside has to move along with the rest.
  EXPECT_EQ(slurp(h.root / "shared-context/job/.chunks/n1.json"), "{}");
  EXPECT_FALSE(fs::exists(h.root / "shared-context/work"));
  h.ok("desktop_vault_rename", {{"fromRelPath", "sub/f.txt"}, {"toRelPath", "deep/er/g.txt"}});
  EXPECT_EQ(slurp(h.root / "deep/er/g.txt"), "inside");
  spit(h.root / "taken.txt", "keep me");
  // The plain rename call of POSIX would silently replace the target, so this refusal is a rule of
  // the command that callers can rely on.
  EXPECT_EQ(h.err("desktop_vault_rename", {{"fromRelPath", "deep/er/g.txt"}, {"toRelPath", "taken.txt"}}),
            "File exists (os error 17)");
  EXPECT_EQ(slurp(h.root / "taken.txt"), "keep me");
  EXPECT_EQ(h.err("desktop_vault_rename", {{"fromRelPath", "missing.txt"}, {"toRelPath", "x.txt"}}),
            "No such file or directory (os error 2)");
  // A folder cannot move below itself; the system's text for an invalid argument is expected.
  EXPECT_EQ(h.err("desktop_vault_rename", {{"fromRelPath", "shared-context"}, {"toRelPath", "shared-context/job/inner"}}),
            "Invalid argument (os error 22)");
  EXPECT_TRUE(fs::is_directory(h.root / "shared-context/job"));
  // A refused move into itself makes none of the target's missing folders.
  for (const char* into : {"shared-context/new/deeper/inner", "shared-context/job/new/inner"}) {
    SCOPED_TRACE(into);
    EXPECT_EQ(h.err("desktop_vault_rename", {{"fromRelPath", "shared-context"}, {"toRelPath", into}}),
              "Invalid argument (os error 22)");
  }
  // Missing target folders are normally created for a move, so the check for a move into itself
  // has to come before that step.
  EXPECT_FALSE(fs::exists(h.root / "shared-context/new"));
  EXPECT_FALSE(fs::exists(h.root / "shared-context/job/new"));
}
