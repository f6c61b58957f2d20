/*
 * Exercises a persisted epoch floor, a small text file whose decimal number sets the lowest epoch
 * still accepted for a role. The cases follow it from the choice of folder, through parsing and
 * comparison, to updates made by several threads at once. The floor tests pass explicit paths
 * inside new temporary folders and so share no files, while the folder test changes environment
 * variables of the whole process. Many checks compare exact error text, so rewording a message
 * breaks them.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "velmora/quorvel-attest/epoch_floor.hpp"

namespace qa = velmora::quorvel_attest;
namespace fs = std::filesystem;

namespace {

// mkdtemp overwrites the X characters in place, which is why the template sits in a writable
// string and not in a literal.
fs::path fresh_dir() {
  std::string tmpl = (fs::path(testing::TempDir()) / "floor-XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed before
// the caller reads the file back. Old content is truncated.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace

TEST(EpochFloorDir, ResolutionOrder) {
  fs::path tmp = fs::temp_directory_path();
  // Cases run from the strongest source to the weakest: the dedicated variable as it stands, then
  // XDG_STATE_HOME, then HOME, then the temporary folder. Blank values of the first two, and a
  // value that is not valid UTF-8, fall through to the next source. An empty HOME still counts and
  // yields a relative path.
  struct Case {
    std::map<std::string, std::string> env;
    fs::path expected;
  } cases[] = {
      {{{"VELMORA_QUORVEL_ATTEST_EPOCH_FLOOR_DIR", "/floors"}, {"XDG_STATE_HOME", "/state"}, {"HOME", "/home/u"}},
       "/floors"},
      {{{"VELMORA_QUORVEL_ATTEST_EPOCH_FLOOR_DIR", "/floors "}}, "/floors "},  // used untrimmed
      {{{"VELMORA_QUORVEL_ATTEST_EPOCH_FLOOR_DIR", "   "}, {"XDG_STATE_HOME", "/state"}},
       "/state/velmora-quorvel-attest"},
      {{{"VELMORA_QUORVEL_ATTEST_EPOCH_FLOOR_DIR", ""}, {"XDG_STATE_HOME", " "}, {"HOME", "/home/u"}},
       "/home/u/.local/state/velmora-quorvel-attest"},
      {{{"VELMORA_QUORVEL_ATTEST_EPOCH_FLOOR_DIR", "/bad\xff"}, {"HOME", "/home/u"}},
       "/home/u/.local/state/velmora-quorvel-attest"},
      {{{"HOME", ""}}, ".local/state/velmora-quorvel-attest"},
      {{}, tmp / "velmora-quorvel-attest"},
  };
  for (const auto& c : cases) {
    // The lookup is passed in, so these cases never touch the real environment. An absent name
    // gives nullopt, which stays distinct from a variable set to an empty string.
    auto dir = qa::epoch_floor_dir_from([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(dir, c.expected);
  }
  ::setenv("VELMORA_QUORVEL_ATTEST_EPOCH_FLOOR_DIR", "/x/y", 1);
  EXPECT_EQ(qa::floor_path(qa::kEpochRoleQuorvelEdge), fs::path("/x/y/quorvel-edge.epoch"));
  ::unsetenv("VELMORA_QUORVEL_ATTEST_EPOCH_FLOOR_DIR");
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/home/z", 1);
  EXPECT_EQ(qa::floor_path(qa::kEpochRoleGoldenDigests),
            fs::path("/home/z/.local/state/velmora-quorvel-attest/golden-digests.epoch"));
}

TEST(EpochFloor, RisesNeverFallsAndRefusesRollbacks) {
  fs::path dir = fresh_dir() / "a" / "b";
  fs::path file = dir / "quorvel-edge.epoch";
  // Neither the file nor its folders exist yet: a missing floor accepts epoch 1, and the following
  // call has to create both folders.
  EXPECT_TRUE(qa::assert_epoch_monotonic_at("quorvel-edge", 1, file));
  ASSERT_TRUE(qa::remember_epoch_at(file, 7));
  EXPECT_EQ(slurp(file), "7\n");

  write(file, " \t+42\n");
  // Parsing ignores surrounding whitespace and allows one leading plus sign. The star unwraps the
  // result; what is left is an optional that compares with 42.
  EXPECT_EQ(*qa::read_epoch_floor_at(file), 42u);
  // An epoch equal to the floor passes; only a strictly lower one, such as 41 against 42, is
  // refused.
  EXPECT_TRUE(qa::assert_epoch_monotonic_at("quorvel-edge", 42, file));
  auto below = qa::assert_epoch_monotonic_at("quorvel-edge", 41, file);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().display(), "policy: quorvel-edge epoch 41 is below persisted floor 42 (RB-04)");
  // Remembering a lower epoch succeeds without writing. The odd spacing planted above would be
  // lost if the file were rewritten with the same number.
  ASSERT_TRUE(qa::remember_epoch_at(file, 40));
  EXPECT_EQ(slurp(file), " \t+42\n");  // untouched
  ASSERT_TRUE(qa::remember_epoch_at(file, 43));
  EXPECT_EQ(slurp(file), "43\n");

  // Zero is refused even where no floor file exists, so this rule does not depend on a stored
  // value.
  auto zero = qa::assert_epoch_monotonic_at("golden-digests", 0, dir / "missing" / "x.epoch");
  EXPECT_EQ(zero.error().display(), "policy: golden-digests epoch 0 is invalid");
  EXPECT_EQ(qa::remember_epoch_at(file, 0).error().display(), "policy: invalid epoch 0");
  // Only the floor file and its lock remain: no temporary files.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_TRUE(e.path() == file || e.path().string() == file.string() + ".lock") << e.path();
}

TEST(EpochFloor, CorruptAndUnreadableFloors) {
  fs::path dir = fresh_dir();
  // 18446744073709551616 is 2^64, one more than a uint64_t can hold, so it counts as corrupt,
  // while the value just below it is readable. An empty file is corrupt too, not the same as a
  // missing one.
  struct Case {
    std::string content;
    std::string error;  // "" = readable
  } cases[] = {
      {"abc", "policy: corrupt epoch floor " + (dir / "f.epoch").string() + ": abc"},
      {"++1", "policy: corrupt epoch floor " + (dir / "f.epoch").string() + ": ++1"},
      {"-1", "policy: corrupt epoch floor " + (dir / "f.epoch").string() + ": -1"},
      {"18446744073709551616", "policy: corrupt epoch floor " + (dir / "f.epoch").string() + ": 18446744073709551616"},
      {"", "policy: corrupt epoch floor " + (dir / "f.epoch").string() + ": "},
      {"\xff\xfe", "io: read epoch floor " + (dir / "f.epoch").string() + ": stream did not contain valid UTF-8"},
      {"18446744073709551615\n", ""},
  };
  for (const auto& c : cases) {
    write(dir / "f.epoch", c.content);
    auto r = qa::read_epoch_floor_at(dir / "f.epoch");
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(**r, UINT64_MAX);
    } else {
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error().display(), c.error);
      // A corrupt floor blocks checks and is never overwritten.
      EXPECT_FALSE(qa::assert_epoch_monotonic_at("quorvel-edge", 5, dir / "f.epoch"));
      EXPECT_FALSE(qa::remember_epoch_at(dir / "f.epoch", 5));
      EXPECT_EQ(slurp(dir / "f.epoch"), c.content);
    }
  }
  fs::create_directories(dir / "d.epoch");
  auto folder = qa::read_epoch_floor_at(dir / "d.epoch");
  ASSERT_FALSE(folder);
  // Only the start of the message is compared, because the rest comes from the system.
  EXPECT_EQ(folder.error().display().rfind("io: read epoch floor " + (dir / "d.epoch").string() + ": ", 0), 0u);

  // A dangling link where the folder should be: nothing to read, and no folder can be made.
  fs::create_symlink(dir / "nowhere", dir / "link");
  auto no_dir = qa::remember_epoch_at(dir / "link" / "f.epoch", 3);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().display().rfind("io: epoch floor dir: ", 0), 0u) << no_dir.error().display();
}

TEST(EpochFloor, ConcurrentWritersNeverLowerOrTearTheFloor) {
  fs::path file = fresh_dir() / "quorvel-edge.epoch";
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done) {
      auto r = qa::read_epoch_floor_at(file);
      if (!r) {
        bad_reads++;
        continue;
      }
      // Before the first write there is no file, and that reads as 0. From then on a failed read
      // or a value below the previous one counts as bad.
      uint64_t v = r->value_or(0);
      if (v < last) bad_reads++;
      last = v;
    }
  });
  std::vector<std::thread> writers;
  // Thread t writes e * 8 + t, so no two threads share a value. The highest is 150 * 8 + 7 = 1207,
  // which must be the final floor whatever the interleaving.
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      // Each writer climbs to its own ceiling, interleaving with the others.
      for (uint64_t e = 1; e <= 150; ++e) ASSERT_TRUE(qa::remember_epoch_at(file, e * 8 + static_cast<uint64_t>(t)));
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers have finished, so the reader keeps polling while they run.
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(slurp(file), "1207\n");
}
