// Skill draft and published-skill files through the command table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "harness/command_harness.hpp"
#include "markdown_chat/transcript.hpp"
#include "skill_storage/skill_files.hpp"
#include "velmora/core/rfc3339.hpp"
#include "velmora/core/text.hpp"

using namespace velmora;
using namespace velmora::bridge;
namespace fs = std::filesystem;
namespace ss = velmora::skill_storage;

namespace {

using test::slurp;
using test::spit;

// A command harness with its own data folder below tmp. Passing false still creates the folder but
// leaves the setting unset, which is how the tests reach the "chat data root not configured"
// answers.
struct Harness : test::CommandHarness {
  fs::path root;

  explicit Harness(bool configured = true) : CommandHarness("skill", "test.velmora.skills") {
    root = tmp / "data";
    fs::create_directories(root);
    if (configured) use_data_folder(root);
  }
  // Spells the layout out instead of calling ss::draft_file, so a change of folder or suffix there
  // makes these tests fail. The key is used as given, without trimming or the "new" default.
  fs::path draft(const std::string& key) const { return root / "skills" / "drafts" / (key + ".skill.md"); }
  fs::path published(const std::string& id) const { return root / "skills" / "published" / (id + ".skill.md"); }
};

// A whole second, so its written form has no fraction. Tests add 7, 123 or 500 where the
// milliseconds matter.
constexpr int64_t kNov14 = 1700000000000;  // 2023-11-14T22:13:20Z

}  // namespace

TEST(SkillKeys, Rules) {
  struct Case {
    std::string key;
    const char* error;  // nullptr: accepted
  };
  // The expected texts also fix the order of the checks: ".." contains two dots but is reported as
  // a relative segment, while "a..b" and "../x" get the separator text. The NUL case needs an
  // explicit length of 3, since a plain literal would end at "a".
  const Case cases[] = {
      {"my-skill_v1.2", nullptr},
      {"7f3a-01", nullptr},
      {"new", nullptr},
      {"", "skill key must not be empty"},
      {".", "skill key must not be a relative path segment"},
      {"..", "skill key must not be a relative path segment"},
      {"a/b", "skill key must not contain path separators or '..'"},
      {"a..b", "skill key must not contain path separators or '..'"},
      {"../x", "skill key must not contain path separators or '..'"},
      {"a\\b", "skill key must not contain path separators or '..'"},
      {std::string("a\0b", 3), "skill key must not contain path separators or '..'"},
      {"caf\xc3\xa9", "skill key contains illegal characters"},
      {"a b", "skill key contains illegal characters"},
      {"a+b", "skill key contains illegal characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = ss::validate_skill_key(c.key);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
  // draft_file trims first and turns an empty key into "new", whereas validate_skill_key refuses
  // an empty key. Trimming does not rescue " / ", which becomes "/" and is refused.
  EXPECT_EQ(ss::draft_file("/d", " \t").value(), fs::path("/d/skills/drafts/new.skill.md"));
  EXPECT_EQ(ss::draft_file("/d", " abc ").value(), fs::path("/d/skills/drafts/abc.skill.md"));
  EXPECT_EQ(ss::draft_file("/d", " / ").error().text(), "skill key must not contain path separators or '..'");
}

TEST(SkillFiles, WrittenForm) {
  ss::SkillDraftRecord r;
  r.title = "Weekly: review";
  r.description = "Checks the week.";
  // Steps are split at line breaks, trimmed, and dropped when blank: these four lines give first,
  // second and third, and the carriage return goes with the trimming.
  r.steps_text = "  first\n\n second \r\nthird";
  r.published_skill_id = "7f3a-01";
  r.published_semver = "1.2.0";
  r.updated_at = kNov14;
  // The whole file is compared, so key order, quoting and blank lines are all part of the format.
  // The title is quoted in the front matter because an unquoted ": " would read as a nested
  // mapping; the heading shows it without quotes.
  EXPECT_EQ(ss::record_to_markdown(r),
            "---\n"
            "velmora_skill_draft: 1\n"
            "title: 'Weekly: review'\n"
            "description: Checks the week.\n"
            "steps:\n"
            "- first\n"
            "- second\n"
            "- third\n"
            "published_skill_id: 7f3a-01\n"
            "published_semver: 1.2.0\n"
            "updated_at: 2023-11-14T22:13:20+00:00\n"
            "---\n"
            "\n"
            "# Weekly: review\n"
            "\n"
            "Checks the week.\n"
            "\n"
            "## Steps\n"
            "\n"
            "1. first\n"
            "2. second\n"
            "3. third\n"
            "\n");

  // A blank title stays as it is in the front matter, so it reads back unchanged, and only the
  // heading falls back to "Skill draft". An empty description leaves no paragraph, unset published
  // fields leave no lines, and 123 milliseconds add ".123" to the time.
  ss::SkillDraftRecord blank;
  blank.title = " ";
  blank.steps_text = "only";
  blank.updated_at = kNov14 + 123;
  EXPECT_EQ(ss::record_to_markdown(blank),
            "---\nvelmora_skill_draft: 1\ntitle: ' '\ndescription: ''\nsteps:\n- only\n"
            "updated_at: 2023-11-14T22:13:20.123+00:00\n---\n\n# Skill draft\n\n## Steps\n\n1. only\n\n");

  // When no step survives trimming, the list is written as [] and the Steps section is left out.
  // The two-line description becomes a block whose "|-" drops the final line break, so reading it
  // back adds none.
  ss::SkillDraftRecord no_steps;
  no_steps.title = "T";
  no_steps.description = "line one\nline two";
  no_steps.steps_text = "\n \n";
  no_steps.updated_at = kNov14;
  EXPECT_EQ(ss::record_to_markdown(no_steps),
            "---\nvelmora_skill_draft: 1\ntitle: T\ndescription: |-\n  line one\n  line two\nsteps: []\n"
            "updated_at: 2023-11-14T22:13:20+00:00\n---\n\n# T\n\nline one\nline two\n\n");
}

// Skill files and transcripts write their front matter with the same emitter: the same text
// gives the same bytes as a title in both, and as a step or a category name.
TEST(SkillFiles, FrontMatterWrittenLikeTranscripts) {
  // The samples cover text that YAML would read as another type (true, 12, 0x1F, ~), text with
  // indicator characters, non-ASCII and control characters, and several line break shapes. The
  // byte order mark is a separate literal because the "b" of "bom" would otherwise be taken as
  // another hex digit of the escape.
  const std::string texts[] = {"Plan", "", " ", "true", "12", "0x1F", "~", "a: b", "C#", "#tag", "'q'", "- x", "---",
                               "tab\there", "caf\xc3\xa9", "\xef\xbb\xbf" "bom", "ls\xe2\x80\xa8here", "line\nbreak",
                               "two\n\n", "  lead\nx", "a \nb", "bell\x07"};
  // The line(s) that follow `key` up to the next key at the start of a line.
  auto value_of = [](const std::string& text, const std::string& key) {
    // Matching the preceding line break ties the key to the start of a line; adding 1 moves from
    // that break to the key itself.
    size_t start = text.find("\n" + key) + 1;
    size_t end = start + key.size();
    // Takes the key's line, then goes on while the next line is indented or empty, so a block
    // value is returned whole. For "title: |-" followed by two indented lines the result is all
    // three lines without the key, ending before "description:".
    do end = text.find('\n', end) + 1;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\n'));
    return text.substr(start + key.size(), end - start - key.size());
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    markdown_chat::ChatFrontmatter f;
    f.title = t;
    f.category_path = std::vector<std::string>{t};
    // The added line break lets value_of find a key that stands on the very first line.
    const std::string transcript = "\n" + markdown_chat::render_frontmatter_yaml(f);
    ss::SkillDraftRecord r;
    r.title = t;
    r.steps_text = t;
    const std::string skill = ss::record_to_markdown(r);
    EXPECT_EQ(value_of(skill, "title:"), value_of(transcript, "title:"));
    // Steps are trimmed lines, so only one-line texts reach them.
    if (t.find('\n') == std::string::npos && !core::trim_unicode(t).empty() && core::trim_unicode(t) == t) {
      // The dash belongs to the searched key, so both sides start right after it and the differing
      // list names drop out of the comparison.
      EXPECT_EQ(value_of(skill, "steps:\n-"), value_of(transcript, "categoryPath:\n-"));
    }
  }
}

TEST(SkillFiles, ReadingTable) {
  // 23:13:20.5 at +01:00 is 22:13:20.5 UTC, which is kNov14 + 500 in the check below. The "# body"
  // line shows that text after the closing dashes is ignored.
  const std::string good_tail = "title: T\ndescription: D\nsteps: [a, b]\nupdated_at: 2023-11-14T23:13:20.5+01:00\n---\n# body\n";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"---\nvelmora_skill_draft: 1\n" + good_tail, ""},
      {"\n\n  ---\nvelmora_skill_draft: 1\n" + good_tail, ""},
      {"------\nvelmora_skill_draft: 1\nextra: [1, 2]\n" + good_tail, ""},
      {"# no front matter\n", "missing yaml frontmatter"},
      {"---\nvelmora_skill_draft: 1\ntitle: T\n", "missing yaml end"},
      {"---\nvelmora_skill_draft: 2\n" + good_tail, "not a skill draft file"},
      {"---\nvelmora_skill_draft: 1\ndescription: D\nsteps: []\nupdated_at: x\n---\n",
       "missing field `title` at line 1 column 1"},
      {"---\nvelmora_skill_draft: 2\ndescription: D\nsteps: []\nupdated_at: x\n---\n",
       "missing field `title` at line 1 column 1"},
      // The place of the mapping, as in transcripts.
      {"---\n# note\nvelmora_skill_draft: 1\ndescription: D\nsteps: []\nupdated_at: x\n---\n",
       "missing field `title` at line 2 column 1"},
      {"---\nvelmora_skill_draft: 1\ntitle: [x]\n" + good_tail, "title: invalid type: sequence, expected a string at line 2 column 8"},
      {"---\nvelmora_skill_draft: 1\ntitle: T\n" + good_tail, "duplicate field `title` at line 3 column 1"},
      {"---\nvelmora_skill_draft: one\n" + good_tail,
       "velmora_skill_draft: invalid type: string \"one\", expected u8 at line 1 column 22"},
      {"---\nvelmora_skill_draft: 1\nsteps: []\n" + good_tail, "duplicate field `steps` at line 5 column 1"},
      {"---\nvelmora_skill_draft: 1\nsteps: x\n" + good_tail,
       "steps: invalid type: string \"x\", expected a sequence at line 2 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ss::parse_skill_markdown(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      // Unset published fields must be absent, not null, for this comparison to hold.
      EXPECT_EQ(Json(r->to_json()), Json({{"title", "T"}, {"description", "D"}, {"stepsText", "a\nb"}, {"updatedAt", kNov14 + 500}}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Written back with the keys in the record's order.
  auto full = ss::parse_skill_markdown("---\nvelmora_skill_draft: 1\ntitle: T\ndescription: D\nsteps: [a]\n"
                                       "published_skill_id: p\npublished_semver: '1.0'\nupdated_at: 1970-01-01T00:00:00.005+00:00\n---\n");
  ASSERT_TRUE(full.has_value()) << full.error().text();
  // Comparing the dumped text makes the key order count. The fraction .005 just after the epoch
  // comes back as 5 milliseconds.
  EXPECT_EQ(full->to_json().dump(),
            R"({"title":"T","description":"D","stepsText":"a","publishedSkillId":"p","publishedSemver":"1.0","updatedAt":5})");
  // A time that does not parse reads as now.
  int64_t before = core::now_ms();
  auto r = ss::parse_skill_markdown("---\nvelmora_skill_draft: 1\ntitle: T\ndescription: D\nsteps: []\nupdated_at: soon\n---\n");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The clock is read before and after parsing, so the substituted time can be checked without a
  // fixed clock.
  EXPECT_GE(r->updated_at, before);
  EXPECT_LE(r->updated_at, core::now_ms());
}

TEST(SkillCommands, DraftsRoundTripAndLayout) {
  Harness h;
  // A draft that was never saved loads as null, not as an error.
  EXPECT_EQ(h.ok("desktop_load_skill_draft", {{"draftKey", "new"}}), Json(nullptr));

  // The title needs quoting, and the description has a blank line, an indented line and a final
  // line break, all of which must survive the trip. The steps are the one field expected to come
  // back changed, trimmed and without blank lines.
  Json record = {{"title", "a: b #c"},
                 {"description", "First line\n\n  indented\n"},
                 {"stepsText", " one \n\n\ttwo\r\n'three'\ntrue\n"},
                 {"updatedAt", kNov14 + 7}};
  h.ok("desktop_save_skill_draft", {{"record", record}});
  // Saving a draft also sets up the rest of the data folder: the published folder beside it and
  // the README at its root.
  EXPECT_TRUE(fs::is_directory(h.root / "skills" / "published"));
  EXPECT_TRUE(fs::exists(h.root / "README.txt"));
  ASSERT_TRUE(fs::exists(h.draft("new")));
  // The temporary sibling used for writing must be gone once the save has succeeded.
  EXPECT_FALSE(fs::exists(h.draft("new").string() + ".tmp"));
  Json expected = record;
  expected["stepsText"] = "one\ntwo\n'three'\ntrue";
  // An empty or blank key names the same file as "new".
  for (const char* key : {"new", "", "  "}) EXPECT_EQ(h.ok("desktop_load_skill_draft", {{"draftKey", key}}), expected);

  // A draft of a published skill is named after its id.
  record["publishedSkillId"] = "7f3a-01";
  record["publishedSemver"] = "2.0.1";
  h.ok("desktop_save_skill_draft", {{"record", record}});
  Json loaded = h.ok("desktop_load_skill_draft", {{"draftKey", " 7f3a-01 "}});
  EXPECT_EQ(loaded["publishedSkillId"], "7f3a-01");
  EXPECT_EQ(loaded["publishedSemver"], "2.0.1");
  EXPECT_EQ(loaded["updatedAt"], kNov14 + 7);

  // A bad id is refused and writes nothing.
  record["publishedSkillId"] = "../evil";
  EXPECT_EQ(h.err("desktop_save_skill_draft", {{"record", record}}), "skill key must not contain path separators or '..'");
  // This is where "../evil" would lead from the drafts folder if the id went into the path
  // unchecked.
  EXPECT_FALSE(fs::exists(h.root / "skills" / "evil.skill.md"));
  EXPECT_EQ(h.err("desktop_load_skill_draft", {{"draftKey", "a/b"}}), "skill key must not contain path separators or '..'");

  // Clearing: a missing draft is fine; a folder in its place is left alone.
  h.ok("desktop_clear_skill_draft", {{"draftKey", "7f3a-01"}});
  EXPECT_FALSE(fs::exists(h.draft("7f3a-01")));
  h.ok("desktop_clear_skill_draft", {{"draftKey", "7f3a-01"}});
  fs::create_directories(h.draft("odd"));
  h.ok("desktop_clear_skill_draft", {{"draftKey", "odd"}});
  EXPECT_TRUE(fs::is_directory(h.draft("odd")));
  EXPECT_EQ(h.ok("desktop_load_skill_draft", {{"draftKey", "odd"}}), Json(nullptr));

  // The byte 0xff cannot occur in UTF-8. The text also lacks required fields, so the expected
  // message shows that the encoding is checked before the front matter is read.
  spit(h.draft("bad"), "---\nvelmora_skill_draft: 1\ntitle: \xff\n---\n");
  EXPECT_EQ(h.err("desktop_load_skill_draft", {{"draftKey", "bad"}}), "stream did not contain valid UTF-8");
}

TEST(SkillCommands, PublishedCopies) {
  Harness h;
  // The id has spaces around it on purpose: the file name uses the trimmed id, while the front
  // matter keeps it as received, in quotes. The unknown "extra" key is ignored.
  Json skill = {{"id", " 7f3a-01 "}, {"title", "Hub skill"}, {"description", ""}, {"steps", {"a", " b "}}, {"semver", "1.0.0"},
                {"extra", 1}};
  // A published skill carries no time of its own, so the copy is stamped when it is saved.
  int64_t before = core::now_ms();
  h.ok("desktop_save_skill_published_cache", {{"skill", skill}});
  std::string text = slurp(h.published("7f3a-01"));
  EXPECT_NE(text.find("published_skill_id: ' 7f3a-01 '\npublished_semver: 1.0.0\n"), std::string::npos) << text;
  auto back = ss::parse_skill_markdown(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->steps_text, "a\nb");
  EXPECT_GE(back->updated_at, before - 1000);  // written to the second when the milliseconds are zero

  // Saving again replaces the copy.
  skill["title"] = "Renamed";
  h.ok("desktop_save_skill_published_cache", {{"skill", skill}});
  EXPECT_EQ(ss::parse_skill_markdown(slurp(h.published("7f3a-01")))->title, "Renamed");

  // A blank id is refused here, unlike a blank draft key, which stands for "new".
  skill["id"] = "  ";
  EXPECT_EQ(h.err("desktop_save_skill_published_cache", {{"skill", skill}}), "skill key must not be empty");
  // The id is still blank, yet the missing field is reported: the argument is decoded before the
  // key is checked.
  skill.erase("semver");
  EXPECT_EQ(h.err("desktop_save_skill_published_cache", {{"skill", skill}}),
            "invalid args `skill` for command `desktop_save_skill_published_cache`: missing field `semver`");
}

TEST(SkillCommands, ArgumentsSettingAndFailedWrites) {
  {
    Harness h(false);
    Json record = {{"title", "t"}, {"description", "d"}, {"stepsText", ""}, {"updatedAt", 1}};
    // Json::array() is needed for the steps because empty braces would not make an array.
    Json skill = {{"id", "x"}, {"title", "t"}, {"description", "d"}, {"steps", Json::array()}, {"semver", "1"}};
    EXPECT_EQ(h.err("desktop_load_skill_draft", {{"draftKey", "new"}}), "chat data root not configured");
    EXPECT_EQ(h.err("desktop_save_skill_draft", {{"record", record}}), "chat data root not configured");
    EXPECT_EQ(h.err("desktop_clear_skill_draft", {{"draftKey", "new"}}), "chat data root not configured");
    EXPECT_EQ(h.err("desktop_save_skill_published_cache", {{"skill", skill}}), "chat data root not configured");
  }
  Harness h;
  // The record as an array of its values, and the reader's texts.
  h.ok("desktop_save_skill_draft", {{"record", {"t", "d", "s", nullptr, nullptr, 5}}});
  // Array values follow the record's field order, with null for the two published fields, which
  // are then absent from the loaded record.
  EXPECT_EQ(h.ok("desktop_load_skill_draft", {{"draftKey", "new"}}),
            Json({{"title", "t"}, {"description", "d"}, {"stepsText", "s"}, {"updatedAt", 5}}));
  const std::string prefix = "invalid args `record` for command `desktop_save_skill_draft`: ";
  // The array form needs all six values, even where the object form may leave fields out.
  EXPECT_EQ(h.err("desktop_save_skill_draft", {{"record", {"t", "d"}}}),
            prefix + "invalid length 2, expected struct SkillDraftRecordDto with 6 elements");
  EXPECT_EQ(h.err("desktop_save_skill_draft", {{"record", "x"}}),
            prefix + "invalid type: string \"x\", expected struct SkillDraftRecordDto");
  EXPECT_EQ(h.err("desktop_save_skill_draft", {{"record", {{"title", "t"}, {"description", "d"}, {"stepsText", ""}}}}),
            prefix + "missing field `updatedAt`");
  EXPECT_EQ(h.err("desktop_save_skill_draft",
                  {{"record", {{"title", "t"}, {"description", "d"}, {"stepsText", ""}, {"updatedAt", "now"}}}}),
            prefix + "invalid type: string \"now\", expected i64");

  // A write that fails leaves the earlier draft whole.
  std::string before = slurp(h.draft("new"));
  // A folder at the temporary path makes the write fail before the draft itself is touched,
  // whatever rights the test runs with.
  fs::create_directories(h.draft("new").string() + ".tmp");
  std::string e = h.err("desktop_save_skill_draft", {{"record", {"other", "d", "s", nullptr, nullptr, 6}}});
  // Only the common part of the operating system's message is checked, so the exact error number
  // does not matter.
  EXPECT_NE(e.find("(os error"), std::string::npos) << e;
  EXPECT_EQ(slurp(h.draft("new")), before);
}
