// Picked and dropped files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/file_chooser_portal.hpp"
#include "harness.hpp"
#include "time_limit.hpp"
#include "vault_storage/picks.hpp"

using namespace velmora;
using namespace velmora::bridge;
using namespace velmora::vault_test;
namespace vs = velmora::vault_storage;

// Runs one table of names and contents through read_vault_pick and compares whole JSON records, so
// an extra or missing key fails too. "notes" and "photo.webp.bak" must have no declaredMime key at
// all. For "bad\xff.csv" the name falls back to "file", yet the suffix is still recognised. The
// bytes ff fe show that content is encoded as raw bytes: they split into 63, 63 and 56, which is
// "//4=".
TEST(VaultPicks, RecordOfOneFile) {
  Harness h;
  struct Case {
    std::string name;
    std::string bytes;
    Json expected;
  };
  const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  const Case cases[] = {
      {"Report.PDF", "%PDF", {{"fileName", "Report.PDF"}, {"bytesBase64", "JVBERg=="}, {"declaredMime", "application/pdf"}}},
      {"notes", "hi", {{"fileName", "notes"}, {"bytesBase64", "aGk="}}},
      {"empty.txt", "", {{"fileName", "empty.txt"}, {"bytesBase64", ""}, {"declaredMime", "text/plain"}}},
      {"a.tar.docx", "\xff\xfe", {{"fileName", "a.tar.docx"}, {"bytesBase64", "//4="}, {"declaredMime", docx}}},
      {"x.jpeg", "", {{"fileName", "x.jpeg"}, {"bytesBase64", ""}, {"declaredMime", "image/jpeg"}}},
      {"read.Markdown", "", {{"fileName", "read.Markdown"}, {"bytesBase64", ""}, {"declaredMime", "text/markdown"}}},
      {"d.doc", "", {{"fileName", "d.doc"}, {"bytesBase64", ""}, {"declaredMime", "application/msword"}}},
      {"bad\xff.csv", "", {{"fileName", "file"}, {"bytesBase64", ""}, {"declaredMime", "text/csv"}}},
      {"photo.webp.bak", "", {{"fileName", "photo.webp.bak"}, {"bytesBase64", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(h.outside / c.name, c.bytes);
    auto pick = vs::read_vault_pick(h.outside / c.name);
    ASSERT_TRUE(pick.has_value()) << pick.error().text();
    EXPECT_EQ(pick->to_json(), c.expected);
  }
  // A folder and a missing file give the same error text, each with the full path.
  auto folder = vs::read_vault_pick(h.outside);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "not a file: " + h.outside.string());
  auto missing = vs::read_vault_pick(h.outside / "gone.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "not a file: " + (h.outside / "gone.txt").string());

  // A file over the limit is refused before it is read into memory.
  spit(h.outside / "big.bin", std::string(3 * 1024 * 1024 + 1, 'x'));
  // The file is 3 MiB plus one byte. The limit in the message is worked out from max_bytes, so it
  // reads 3 MiB here and not the default 64.
  auto big = vs::read_vault_pick(h.outside / "big.bin", 3 * 1024 * 1024);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "file is too large to attach: " + (h.outside / "big.bin").string() + " (limit 3 MiB)");
  EXPECT_TRUE(vs::read_vault_pick(h.outside / "big.bin", 4 * 1024 * 1024).has_value());
}

TEST(VaultPicks, OnlyDroppedPathsAreServed) {
  Harness h(false);  // no data folder needed
  spit(h.outside / "one.md", "# one");
  spit(h.outside / "two.png", "PNG");
  spit(h.outside / "never-dropped.txt", "private");
  fs::create_directories(h.outside / "folder");
  const std::string one = (h.outside / "one.md").string();
  const std::string two = (h.outside / "two.png").string();
  const std::string folder = (h.outside / "folder").string();
  // Granting does not look at the disk, so the folder and the missing file are remembered as well.
  // They are turned away later, when they are read.
  vs::grant_dropped_paths({one, folder, two, (h.outside / "gone.txt").string()});

  Json got = h.ok("desktop_vault_picks_from_paths",
                  {{"paths", {"  " + one + "\n", folder, "", "   ", (h.outside / "never-dropped.txt").string(),
                              (h.outside / "gone.txt").string(), two}}});
  // Seven entries go in and two come out. The first matches only after its blanks and line break
  // are trimmed; the folder, the two blank entries, the undropped file and the missing file are
  // passed over without an error.
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0], Json({{"fileName", "one.md"}, {"bytesBase64", "IyBvbmU="}, {"declaredMime", "text/markdown"}}));
  EXPECT_EQ(got[1]["fileName"], "two.png");
  EXPECT_EQ(got[1]["declaredMime"], "image/png");

  // A path that was never dropped gets nothing, even though the file is readable.
  EXPECT_EQ(h.ok("desktop_vault_picks_from_paths", {{"paths", {(h.outside / "never-dropped.txt").string()}}}),
            Json::array());
  // A value of the wrong type fails while the arguments are decoded, so this command can still
  // return an error even though it skips bad entries.
  EXPECT_EQ(h.err("desktop_vault_picks_from_paths", {{"paths", "x"}}),
            "invalid args `paths` for command `desktop_vault_picks_from_paths`: invalid type: string \"x\", expected a "
            "sequence");
}

// Grants are compared as whole strings. The near misses are written to disk first, so an empty
// answer for them comes from the missing grant and not from a missing file.
TEST(VaultPicks, ADropGrantsItsExactPathOnly) {
  Harness h(false);
  const fs::path dir = h.outside / "exact";
  fs::create_directories(dir / "sub");
  for (const char* name : {"one.md", "one.md.bak", "one.m", "ONE.md", "one.mdx", "sub/one.md"}) spit(dir / name, "text");
  // The folder itself is granted here, to show that this does not extend to the file inside it.
  vs::grant_dropped_paths({(dir / "one.md").string(), (dir / "sub").string()});
  struct Case {
    std::string asked;
    bool served;
  };
  const Case cases[] = {
      {(dir / "one.md").string(), true},
      {(dir / "one.md.bak").string(), false},   // the dropped path is a prefix of it
      {(dir / "one.mdx").string(), false},      // likewise, without a dot
      {(dir / "one.m").string(), false},        // it is a prefix of the dropped path
      {(dir / "ONE.md").string(), false},       // another file on a case-sensitive file system
      {(dir / "sub/one.md").string(), false},   // a file inside a dropped folder
      {(dir / "one.md").string() + "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // Checks the lookup and the command's own function side by side, since the second must not
    // serve what the first denies.
    EXPECT_EQ(vs::is_dropped_path(c.asked), c.served);
    EXPECT_EQ(vs::picks_from_dropped_paths({c.asked}).size(), c.served ? 1u : 0u);
  }
}

TEST(VaultPicks, FileDialog) {
  Harness h(false);
  // The bus has to exist before the portal, which is started on the bus's address.
  velmora::testing::PrivateSessionBus bus;
  velmora::testing::FakeZenity zenity(h.tmp / "bin");
  velmora::testing::FakeFileChooserPortal portal(bus.address());
  spit(h.outside / "a b.pdf", "%PDF-1.7");
  spit(h.outside / "c.txt", "see");
  auto uri = [](const fs::path& p) {
    // The portal answers with URIs, so the space in "a b.pdf" travels as %20 and must be decoded
    // again on the way back. The C string belongs to the caller, hence the copy before g_free.
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string s(u);
    g_free(u);
    return s;
  };

  portal.answer_with({.uris = {uri(h.outside / "c.txt"), uri(h.outside / "a b.pdf")}});
  Json got = h.ok("desktop_pick_vault_files");
  ASSERT_EQ(got.size(), 2u);
  // The order is the one the dialog answered with, not alphabetical: "c.txt" comes before "a
  // b.pdf".
  EXPECT_EQ(got[0], Json({{"fileName", "c.txt"}, {"bytesBase64", "c2Vl"}, {"declaredMime", "text/plain"}}));
  EXPECT_EQ(got[1]["fileName"], "a b.pdf");
  auto seen = portal.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].title, "Choose documents to attach");
  EXPECT_EQ(seen[0].multiple, true);

  // In the portal's protocol, response 1 means the user cancelled and 2 that the dialog ended some
  // other way. Both must give an empty list and no error.
  portal.answer_with({.response = 1});
  EXPECT_EQ(h.ok("desktop_pick_vault_files"), Json::array());
  portal.answer_with({.response = 2});
  EXPECT_EQ(h.ok("desktop_pick_vault_files"), Json::array());

  // The first file that cannot be read ends the command with its text.
  portal.answer_with({.uris = {uri(h.outside / "c.txt"), uri(h.outside), uri(h.outside / "a b.pdf")}});
  // "c.txt" was readable and came first, but no partial list is returned.
  EXPECT_EQ(h.err("desktop_pick_vault_files"), "not a file: " + h.outside.string());
}

TEST(VaultPicks, SizeLimitAtItsEdge) {
  Harness h(false);
  // Files of exactly 64 MiB and one byte more, made without writing them out.
  const off_t limit = off_t(vs::kMaxPickBytes);
  // The error text expected below spells out 64 MiB, so a change to the constant has to show up
  // here first.
  ASSERT_EQ(limit, 64 * 1024 * 1024);
  for (const auto& [name, size] : {std::pair{"at.bin", limit}, std::pair{"over.bin", limit + 1}}) {
    spit(h.outside / name, "");
    // Growing an empty file with truncate leaves a hole that reads as zeros.
    ASSERT_EQ(::truncate((h.outside / name).c_str(), size), 0);
  }
  auto at = vs::read_vault_pick(h.outside / "at.bin");
  ASSERT_TRUE(at.has_value()) << at.error().text();
  // Base64 turns each started group of 3 bytes into 4 characters: 67,108,864 bytes make 22,369,622
  // groups and 89,478,488 characters. This also proves that the whole file was read.
  EXPECT_EQ(at->bytes_base64.size(), size_t((limit + 2) / 3 * 4));
  auto over = vs::read_vault_pick(h.outside / "over.bin");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "file is too large to attach: " + (h.outside / "over.bin").string() + " (limit 64 MiB)");
}

TEST(VaultPicks, DroppedPathsAreRememberedUpToTheirCap) {
  Harness h(false);
  // 4,096 paths are remembered; the 4,097th pushes out the oldest, and only it.
  std::vector<std::string> paths;
  // The loop includes 4096, which makes 4,097 paths numbered from 0.
  for (int i = 0; i <= 4096; ++i) paths.push_back((h.outside / ("cap-" + std::to_string(i))).string());
  // The memory is shared by the whole process. Granting 4,096 new paths in a row pushes out
  // whatever earlier tests left there, so the result does not depend on which tests ran before.
  vs::grant_dropped_paths({paths.begin(), paths.end() - 1});
  EXPECT_TRUE(vs::is_dropped_path(paths[0]));
  EXPECT_TRUE(vs::is_dropped_path(paths[4095]));
  vs::grant_dropped_paths({paths[4096]});
  EXPECT_FALSE(vs::is_dropped_path(paths[0]));
  EXPECT_TRUE(vs::is_dropped_path(paths[1]));
  EXPECT_TRUE(vs::is_dropped_path(paths[4096]));
  // A path dropped again is not counted twice.
  vs::grant_dropped_paths({paths[1], paths[1]});
  // The memory is full at this point. If the two repeats counted as new, they would push out
  // paths[1] and paths[2], which is why paths[2] is the one checked.
  EXPECT_TRUE(vs::is_dropped_path(paths[2]));
}

// A named pipe picked in the dialog or dropped on the window is refused or passed over; reading
// it must not wait for a writer.
TEST(VaultPicks, PipesPickedOrDroppedNeverHang) {
  Harness h(false);
  velmora::testing::PrivateSessionBus bus;
  velmora::testing::FakeZenity zenity(h.tmp / "bin");
  velmora::testing::FakeFileChooserPortal portal(bus.address());
  const fs::path pipe = h.outside / "pipe.md";
  // No process opens the other end, so an ordinary blocking open for reading would wait here
  // forever.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  spit(h.outside / "after.txt", "after");
  // The pipe is granted too; otherwise it would be skipped before the reading code ever met it.
  vs::grant_dropped_paths({pipe.string(), (h.outside / "after.txt").string()});
  gchar* uri = g_filename_to_uri(pipe.c_str(), nullptr, nullptr);
  portal.answer_with({.uris = {uri}});
  g_free(uri);

  std::string picked;
  Json dropped;
  // Both commands run inside the time limit and their results are checked afterwards, so a hang is
  // reported as a hang.
  ASSERT_TRUE(velmora::testing::finishes_within(std::chrono::seconds(5), [&] {
    picked = h.err("desktop_pick_vault_files");
    dropped = h.ok("desktop_vault_picks_from_paths", {{"paths", {pipe.string(), (h.outside / "after.txt").string()}}});
  })) << "a named pipe hung the pick";
  EXPECT_EQ(picked, "not a file: " + pipe.string());
  // The dropped pipe is passed over and the file after it is still served.
  ASSERT_EQ(dropped.size(), 1u) << dropped.dump();
  EXPECT_EQ(dropped[0]["fileName"], "after.txt");
}
