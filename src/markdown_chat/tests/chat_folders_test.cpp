/*
 * Checks the chat store from outside: the naming, validation and lookup functions are called
 * directly, and the store's commands run through a harness that takes a command name and JSON
 * arguments. `ok` gives a command's result and `err` its error text. Tests that use commands check
 * both the answers and the files left on disk. A test with a harness works on its own data folder,
 * which `activate()` must set up before chats can be created. Steps within a test build on the
 * folders left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "markdown_chat/chat_store.hpp"
#include "markdown_chat/transcript.hpp"
#include "velmora/core/rfc3339.hpp"
#include "velmora/core/uuid.hpp"

using namespace velmora;
using namespace velmora::bridge;
using namespace velmora::test;
using namespace velmora::markdown_chat;

namespace {
// The two ids part at the ninth compact digit (a1b2c3d40 against a1b2c3d49), so suffixes of six,
// seven or eight digits are the same for both and can clash.
const std::string kId = "a1b2c3d4-0000-4000-8000-000000000001";
const std::string kTwin = "a1b2c3d4-9999-4999-9999-999999999999";  // same first 8 compact digits
}  // namespace

TEST(ChatIds, Validation) {
  for (const char* good : {"a1b2c3d4-0000-4000-8000-000000000001", "A1B2C3D4-0000-1000-B000-000000000001",
                           "00000000-0000-5000-a000-000000000000"})
    EXPECT_TRUE(validate_chat_id(good)) << good;
  // Between them: empty, version 6, variant c, a leading space, a trailing newline, a first hyphen
  // left out with a digit added at the end, and a non-hex letter. The one without its hyphen is
  // still 36 characters long, so a length check would not catch it.
  for (const char* bad : {"", "a1b2c3d4-0000-6000-8000-000000000001", "a1b2c3d4-0000-4000-c000-000000000001",
                          " a1b2c3d4-0000-4000-8000-000000000001", "a1b2c3d4-0000-4000-8000-000000000001\n",
                          "a1b2c3d40000-4000-8000-0000000000012", "g1b2c3d4-0000-4000-8000-000000000001"})
    EXPECT_EQ(validate_chat_id(bad).error(), "invalid chat id") << bad;
  // The compact form is the 32 digits in lower case without hyphens; folder suffixes are cut from
  // its front.
  EXPECT_EQ(compact_uuid_hex("A1B2C3D4-0000-4000-8000-00000000000F"), "a1b2c3d400004000800000000000000f");
  // One character changed at a time: each separator, each hex digit to the nearest non-hex
  // characters, the version digit and the variant digit just outside and at their ranges.
  const std::string id = "a1b2c3d4-0000-4000-8000-000000000001";
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // In ASCII '/' and ':' stand on either side of 0-9, '@' and 'G' of A-F, and '`' and 'g' of
    // a-f, so a range check that is off by one at either end fails here. The hyphen is tried in
    // the digits' places too.
    for (char c : dash ? std::string("0_ ") : std::string("/:`gG@-")) {
      std::string bad = id;
      bad[i] = c;
      EXPECT_FALSE(is_valid_chat_id(bad)) << bad;
    }
  }
  for (char v : std::string("12345")) {
    std::string good = id;
    // Index 14 is the first digit of the third group, which holds the UUID version; index 19 below
    // is the first of the fourth, which holds the variant.
    good[14] = v;
    EXPECT_TRUE(is_valid_chat_id(good)) << good;
  }
  for (char v : std::string("06")) {
    std::string bad = id;
    bad[14] = v;
    EXPECT_FALSE(is_valid_chat_id(bad)) << bad;
  }
  for (char v : std::string("89abAB")) {
    std::string good = id;
    good[19] = v;
    EXPECT_TRUE(is_valid_chat_id(good)) << good;
  }
  for (char v : std::string("7cC0f")) {
    std::string bad = id;
    bad[19] = v;
    EXPECT_FALSE(is_valid_chat_id(bad)) << bad;
  }
  // One character short and one too many: an id that merely begins with a good one is not
  // accepted.
  EXPECT_FALSE(is_valid_chat_id(id.substr(0, 35)));
  EXPECT_FALSE(is_valid_chat_id(id + "0"));
}

// A slug keeps ASCII letters and digits in lower case and turns a run of anything else into one
// hyphen, with none at the ends. The slug becomes part of a folder name, so a change in these
// results would rename folders when a chat is next retitled.
TEST(ChatFolderNames, SlugsAndDisplayTitles) {
  struct Case { std::string title; std::string slug; };
  // In "A+B & Co" the three characters " & " become one hyphen, and in "café au lait" the two
  // bytes of "é" and the space after them do too. Titles with nothing left fall back to "chat".
  // CON, NUL and LPT1 are device names on Windows, which cannot name a folder there, so they get
  // an ending; COM10 is not one and stays.
  const Case cases[] = {
      {"  Hello, World!  ", "hello-world"},
      {"A+B & Co", "a-b-co"},
      {"\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c", "chat"},
      {"\xf0\x9f\x8e\x89\xf0\x9f\x8e\x89", "chat"},
      {"", "chat"},
      {"CON", "con-folder"},
      {"nul", "nul-folder"},
      {"Lpt1", "lpt1-x"},
      {"COM10", "com10"},
      {"caf\xc3\xa9 au lait", "caf-au-lait"},
      {"--Already--slugged--", "already-slugged"},
      {std::string(100, 'x'), std::string(72, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(title_slug_for_folder(c.title), c.slug) << c.title;
  std::string spaced;
  for (int i = 0; i < 60; ++i) spaced += "a ";
  std::string slug = title_slug_for_folder(spaced);
  // 73 characters are 37 letters with 36 hyphens between them, one more than the 72 of the title
  // without spaces. A cut at exactly 72 would end on a hyphen.
  EXPECT_EQ(slug.size(), 73u);
  EXPECT_TRUE(slug.starts_with("a-a-") && slug.ends_with("-a"));

  EXPECT_EQ(slug_to_display_title("my-topic"), "My Topic");
  // Doubled and trailing hyphens make no empty words, and capitals after a word's first letter are
  // lowered.
  EXPECT_EQ(slug_to_display_title("project--PLAN-2b-"), "Project Plan 2b");
  EXPECT_EQ(slug_to_display_title(""), "");
}

// A suffix starts at six digits of the id and grows by one while a folder of that name exists. The
// function looks at what is on disk, so the folders made between the calls decide the results.
TEST(ChatFolderNames, SuffixGrowsOnlyWhenTaken) {
  StoreHarness h;
  fs::path holder = h.base / "holder";
  fs::create_directories(holder);
  // The title "new chat", whatever its case and outer spaces, takes the whole id instead of a
  // short suffix.
  EXPECT_EQ(chat_folder_name("  new CHAT ", kId, holder, std::nullopt).value(), "new-chat--" + kId);
  EXPECT_EQ(chat_folder_name("Trip", kId, holder, std::nullopt).value(), "trip--a1b2c3");
  fs::create_directories(holder / "trip--a1b2c3");
  fs::create_directories(holder / "trip--a1b2c3d");
  // The names with six and seven digits exist by now, so the eighth digit is added.
  EXPECT_EQ(chat_folder_name("Trip", kTwin, holder, std::nullopt).value(), "trip--a1b2c3d4");
  // The chat's own folder is not "taken".
  EXPECT_EQ(chat_folder_name("Trip!", kTwin, holder, holder / "trip--a1b2c3d").value(), "trip--a1b2c3d");
  EXPECT_EQ(chat_folder_name("Trip", "nope", holder, std::nullopt).error(), "invalid chat id");
  const std::string all_zero = "00000000-0000-4000-8000-000000000000";
  std::string compact = compact_uuid_hex(all_zero);
  // Takes all 27 lengths from 6 to 32 digits, so no longer suffix is left to try and the call must
  // give up with an error.
  for (size_t k = 6; k <= 32; ++k) fs::create_directories(holder / ("x--" + compact.substr(0, k)));
  EXPECT_EQ(chat_folder_name("x", all_zero, holder, std::nullopt).error(), "could not allocate unique folder suffix");
}

// A category path is at most two names of at most 48 characters, with slashes taken out so that a
// name cannot add a folder level.
TEST(ChatFolderNames, CategoryNormalisation) {
  using V = std::vector<std::string>;
  EXPECT_EQ(normalize_category_path({"  Work  ", "a/b", "third"}), (V{"Work", "ab"}));
  // Blank entries are dropped before the limit of two counts, so a name that comes third is still
  // kept.
  EXPECT_EQ(normalize_category_path({"", "  ", "X"}), (V{"X"}));
  // The two spaces around the removed slash both stay, while a newline and the space after it
  // become one. Folding white space after the slashes are gone would give "a b" instead.
  EXPECT_EQ(normalize_category_path({"a / b", "tab\tand\n new line"}), (V{"a  b", "tab and new line"}));
  EXPECT_EQ(normalize_category_path({std::string(60, 'q')}), (V{std::string(48, 'q')}));
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "\xe4\xbd\xa0";
  // The limit counts characters, not bytes: of 50 three-byte characters 48 stay, which is 144
  // bytes. A cut at 48 bytes would leave 16.
  EXPECT_EQ(normalize_category_path({wide})[0].size(), 48u * 3);
  // Names that held nothing but slashes are empty once cleaned and go the way of blank ones.
  EXPECT_EQ(normalize_category_path({"/", "\\"}), V{});
}

// The id in the front matter decides, so a chat is found under whatever name its folder has been
// given. The id in the folder's name serves where the front matter cannot be read.
TEST(ChatLookup, FoundByFrontMatterIdOrFolderName) {
  StoreHarness h;
  fs::path root = h.activate();
  fs::path chats = root / "chats";
  // Writes the smallest transcript that parses: front matter with the given id, and no messages.
  auto write_chat = [&](const fs::path& dir, const std::string& id) {
    ChatFrontmatter f{id, "T", "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"};
    spit(dir / "conversation.md", render_chat_markdown(f, {}));
  };
  write_chat(chats / "work" / "notes", kId);  // renamed by hand
  // With no front matter to read, the full id after "--" is what the lookup below can go by.
  spit(chats / ("broken--" + kTwin) / "conversation.md", "no front matter");
  EXPECT_EQ(resolve_chat_folder(chats, kId).value(), chats / "work" / "notes");
  std::string upper = kId;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(resolve_chat_folder(chats, upper).value(), chats / "work" / "notes");
  EXPECT_EQ(resolve_chat_folder(chats, kTwin).value(), chats / ("broken--" + kTwin));
  // A well-formed id that no chat has is a success holding nothing, while a malformed one is an
  // error; callers have to tell the two apart.
  EXPECT_EQ(resolve_chat_folder(chats, "b1b2c3d4-0000-4000-8000-000000000001").value(), std::nullopt);
  // The lookup does not trim. Commands that accept an id with spaces around it have to trim it
  // first.
  EXPECT_EQ(resolve_chat_folder(chats, kId + " ").error(), "invalid chat id");
  // A folder without a transcript is a category, searched below; one with a transcript is a leaf.
  write_chat(chats / "work" / "notes" / "nested", "c1b2c3d4-0000-4000-8000-000000000001");
  EXPECT_EQ(resolve_chat_folder(chats, "c1b2c3d4-0000-4000-8000-000000000001").value(), std::nullopt);
  // A link back up the tree does not make the walk go round forever.
  fs::create_directory_symlink(chats, chats / "work" / "loop");
  auto all = collect_conversation_leaf_dirs(chats);
  ASSERT_TRUE(all) << all.error();
  // The two are "notes" and the "broken--" folder, which counts because it has a transcript file,
  // readable or not. The nested chat and whatever "loop" leads to add nothing.
  EXPECT_EQ(all->size(), 2u);
}

TEST(ChatCommands, CreateFindsExistingAndLaysOutNewChats) {
  StoreHarness h;
  // Has to run before `activate()`, while there is no data folder to create a chat in.
  EXPECT_EQ(h.err("desktop_create_chat", Json{{"preferredChatId", nullptr}}), "chat data folder is not configured");
  fs::path root = h.activate();
  Json made = h.ok("desktop_create_chat", Json{{"preferredChatId", " " + kId + " "}});
  EXPECT_EQ(made["id"], kId);
  EXPECT_EQ(made["title"], "New chat");
  EXPECT_EQ(made["preview"], "");
  EXPECT_TRUE(made["expiresAt"].is_null());
  // The five keys are the ones checked here; a chat without a category has no "categoryPath" key.
  EXPECT_EQ(made.size(), 5u);
  int64_t now = made["updatedAt"].get<int64_t>();
  fs::path folder = root / "chats" / ("new-chat--" + kId);
  EXPECT_EQ(slurp(folder / "scheduled.json"), default_scheduled_state_json());
  // A new chat gets this text byte for byte, so a change to the default tasks needs both this
  // length and the literal below changed.
  EXPECT_EQ(default_scheduled_state_json().size(), 1475u);
  EXPECT_EQ(default_scheduled_state_json(), R"({
  "version": 1,
  "taskDefinitions": [
    {
      "id": "daily-summary",
      "title": "Daily summary",
      "description": "Summarize the conversation highlights from the last day.",
      "systemPrompt": "You are Velmora's scheduled assistant. Produce a concise, factual summary. Use the same language as the conversation.",
      "userPromptTemplate": "Summarize this conversation for the user. Include key decisions, open questions, and suggested next steps.",
      "createdAt": 0,
      "updatedAt": 0
    },
    {
      "id": "weekly-review",
      "title": "Weekly review",
      "description": "Reflect on the thread and list themes, progress, and follow-ups.",
      "systemPrompt": "You are Velmora's scheduled assistant. Write a structured weekly review with short sections.",
      "userPromptTemplate": "Review the conversation below and produce a weekly review: themes, progress, blockers, and recommended actions.",
      "createdAt": 0,
      "updatedAt": 0
    },
    {
      "id": "research-digest",
      "title": "Research digest",
      "description": "Extract claims, sources mentioned, and gaps for further research.",
      "systemPrompt": "You are Velmora's research assistant. Be precise; separate facts from speculation.",
      "userPromptTemplate": "From this conversation, produce a research digest: main claims, cited or implied sources, and open research questions.",
      "createdAt": 0,
      "updatedAt": 0
    }
  ],
  "runs": []
}
)");
  auto t = parse_chat_markdown(slurp(folder / "conversation.md"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->front.created_at, t->front.updated_at);
  // The answer's `updatedAt` is the stored time to the millisecond, so a chat shows the same time
  // when it is read back later.
  EXPECT_EQ(core::parse_iso_ms(t->front.created_at).value(), now);
  // Comparing the whole struct shows that the optional fields, such as the category, are left
  // unset in a new chat.
  EXPECT_EQ(t->front, (ChatFrontmatter{kId, "New chat", t->front.created_at, t->front.created_at}));

  // The same id again, also in capitals: that chat, nothing written.
  spit(folder / "scheduled.json", "mine");
  std::string upper = kId;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The answers are equal as a whole: the id comes back as it was stored, not in the capitals
  // asked for, and the time has not moved. Had the folder been laid out again, "mine" would be
  // gone.
  EXPECT_EQ(h.ok("desktop_create_chat", Json{{"preferredChatId", upper}}), made);
  EXPECT_EQ(slurp(folder / "scheduled.json"), "mine");

  // A preferred id of nothing but spaces counts as none, and a new id is made.
  Json fresh = h.ok("desktop_create_chat", Json{{"preferredChatId", "   "}});
  EXPECT_NE(fresh["id"], kId);
  EXPECT_TRUE(validate_chat_id(fresh["id"].get<std::string>()));
  // Putting a "4" at index 14 changes nothing, which shows that the new id is of version 4.
  EXPECT_EQ(fresh["id"], fresh["id"].get<std::string>().substr(0, 14) + "4" + fresh["id"].get<std::string>().substr(15));
  EXPECT_EQ(h.err("desktop_create_chat", Json{{"preferredChatId", "not-a-uuid"}}), "invalid chat id");
  // A chat whose transcript is damaged is reported, never replaced.
  spit(folder / "conversation.md", "damaged");
  // The front matter no longer names the id, so the chat is recognised by its folder name.
  // Treating it as not found would lead to a new chat being written over it.
  EXPECT_EQ(h.err("desktop_create_chat", Json{{"preferredChatId", kId}}), "missing YAML frontmatter");
  EXPECT_EQ(slurp(folder / "conversation.md"), "damaged");
}

TEST(ChatCommands, MessagesAddUpdateDeleteAndOrder) {
  StoreHarness h;
  h.activate();
  h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
  // A null `id` is sent as JSON null, which asks the store to make one.
  auto add = [&](const char* id, const char* role, const char* content, int64_t ts) {
    return h.ok("desktop_add_chat_message",
                Json{{"chatId", kId}, {"id", id ? Json(id) : Json()}, {"role", role}, {"content", content}, {"timestamp", ts}});
  };
  const char* m1 = "11111111-1111-4111-8111-111111111111";
  const char* m2 = "22222222-2222-4222-8222-222222222222";
  const char* m3 = "33333333-3333-4333-8333-333333333333";
  // 4102444800000 ms is 2100-01-01T00:00:00Z. Being later than the creation time, it lets the
  // check of `updatedAt` below tell the two apart.
  Json stored = add(m1, "user", "  hi  ", 4102444800000);  // far ahead of the chat's creation
  EXPECT_EQ(stored, (Json{{"id", m1}, {"role", "user"}, {"content", "  hi  "}, {"timestamp", 4102444800000}}));
  add(m2, "assistant", "same time, added later", 4102444800000);
  add(m3, "system", "older", 1000);
  Json generated = add(nullptr, "assistant", "duplicate id follows", 4102444800001);
  EXPECT_TRUE(is_readable_message_id(generated["id"].get<std::string>()));
  // Adding a second message under an id already in use is allowed, so updates and deletions have
  // to cope with duplicates.
  add(m2, "assistant", "second with m2", 4102444800002);

  Json msgs = h.ok("desktop_get_chat_messages", Json{{"chatId", kId}});
  std::vector<std::string> order;
  for (auto& m : msgs) order.push_back(m["content"]);
  // Ordered by timestamp, with equal times in the order they were added: "older" was sent third
  // and comes first. The add command answered "  hi  " as sent, but the content read back from the
  // transcript has lost its outer spaces.
  EXPECT_EQ(order, (std::vector<std::string>{"older", "hi", "same time, added later", "duplicate id follows",
                                             "second with m2"}));
  fs::path file = h.base / "data" / "chats" / ("new-chat--" + kId) / "conversation.md";
  // The .002 is from the latest message, 4102444800002, so the chat's time followed its messages
  // past the clock.
  EXPECT_NE(slurp(file).find("updatedAt: 2100-01-01T00:00:00.002Z\n"), std::string::npos);

  // Update: every exact match, case significant.
  h.ok("desktop_update_chat_message", Json{{"chatId", kId}, {"messageId", m2}, {"content", "changed"}});
  msgs = h.ok("desktop_get_chat_messages", Json{{"chatId", kId}});
  // Both messages with the id m2, at indexes 2 and 4, take the new content and keep their own
  // timestamps and places.
  EXPECT_EQ(msgs[2]["content"], "changed");
  EXPECT_EQ(msgs[4]["content"], "changed");
  EXPECT_EQ(msgs[2]["timestamp"], 4102444800000);
  // Ends in A where m3 ends in 3, so it names no message even when case is ignored.
  std::string upper_m3 = "33333333-3333-4333-8333-33333333333A";
  std::string before = slurp(file);
  // Updates do not trim the id, so one trailing space is enough to miss, and a miss must leave the
  // file as it was.
  EXPECT_EQ(h.err("desktop_update_chat_message", Json{{"chatId", kId}, {"messageId", std::string(m1) + " "}, {"content", "x"}}),
            "message not found");
  EXPECT_EQ(slurp(file), before);

  // Ranges trim and fall back to ignoring case.
  EXPECT_EQ(h.err("desktop_delete_message_range", Json{{"chatId", kId}, {"fromMessageId", m2}, {"toMessageId", m1}}),
            "invalid delete range");
  EXPECT_EQ(h.err("desktop_delete_message_range",
                  Json{{"chatId", kId}, {"fromMessageId", m1}, {"toMessageId", upper_m3}}),
            "message not found");
  // There are no letters in it, so it is the trimming that makes this id match.
  std::string m1_upper = " 11111111-1111-4111-8111-111111111111 ";
  // Takes out the one message it names and not those after it: four of five stay, and the first m2
  // moves up to index 1.
  h.ok("desktop_delete_messages_from", Json{{"chatId", kId}, {"fromMessageId", m1_upper}});
  msgs = h.ok("desktop_get_chat_messages", Json{{"chatId", kId}});
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1]["content"], "changed");
  // Both ends are included: "older", the first m2 and the generated message go, and the second m2
  // is left.
  h.ok("desktop_delete_message_range",
       Json{{"chatId", kId}, {"fromMessageId", m3}, {"toMessageId", generated["id"].get<std::string>()}});
  msgs = h.ok("desktop_get_chat_messages", Json{{"chatId", kId}});
  ASSERT_EQ(msgs.size(), 1u);
  // The same id at both ends is a range of one message.
  h.ok("desktop_delete_message_range", Json{{"chatId", kId}, {"fromMessageId", m2}, {"toMessageId", m2}});
  // A chat emptied of its messages is still a chat and reads as an empty list.
  EXPECT_EQ(h.ok("desktop_get_chat_messages", Json{{"chatId", kId}}), Json::array());
  EXPECT_EQ(h.err("desktop_update_chat_message", Json{{"chatId", kId}, {"messageId", m2}, {"content", "x"}}),
            "message not found");
}

TEST(ChatCommands, UnknownChatsBadIdsAndBadMessages) {
  StoreHarness h;
  h.activate();
  const std::string other = "b1b2c3d4-0000-4000-8000-000000000001";
  // Reading an unknown chat gives an empty list, while adding to it, updating it or deleting from
  // it is an error.
  EXPECT_EQ(h.ok("desktop_get_chat_messages", Json{{"chatId", other}}), Json::array());
  Json add{{"chatId", other}, {"id", nullptr}, {"role", "user"}, {"content", "x"}, {"timestamp", 1}};
  EXPECT_EQ(h.err("desktop_add_chat_message", add), "chat not found");
  add["chatId"] = "nope";
  EXPECT_EQ(h.err("desktop_add_chat_message", add), "invalid chat id");
  // The chat id is still "nope" here, yet the error is about the timestamp: arguments are decoded
  // before their values are looked at.
  add["timestamp"] = 1.5;
  EXPECT_EQ(h.err("desktop_add_chat_message", add),
            "invalid args `timestamp` for command `desktop_add_chat_message`: invalid type: floating point `1.5`, "
            "expected i64");
  // One set of arguments serves both commands; the keys that a command does not take are ignored.
  for (const char* cmd : {"desktop_update_chat_message", "desktop_delete_messages_from"})
    EXPECT_EQ(h.err(cmd, Json{{"chatId", other}, {"messageId", "x"}, {"fromMessageId", "x"}, {"content", ""}}),
              "chat not found");

  // What the reader could not read back is refused, and the file stays as it was.
  h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
  fs::path file = h.base / "data" / "chats" / ("new-chat--" + kId) / "conversation.md";
  std::string before = slurp(file);
  // The fields are spoilt one at a time and put right again, so that a refusal has a single cause.
  Json bad{{"chatId", kId}, {"id", nullptr}, {"role", "tool"}, {"content", "x"}, {"timestamp", 1}};
  EXPECT_EQ(h.err("desktop_add_chat_message", bad), "invalid message role: expected user, assistant or system");
  bad["role"] = "user";
  bad["id"] = "short";
  EXPECT_EQ(h.err("desktop_add_chat_message", bad), "invalid message id: expected 36 hexadecimal digits and hyphens");
  bad["id"] = nullptr;
  // Years the transcript reader refuses: 10000 and later, before 0000, and past what a date holds.
  for (int64_t ms : {int64_t{253402300800000}, int64_t{-62167219200001}, int64_t{9000000000000000000}}) {
    bad["timestamp"] = ms;
    EXPECT_EQ(h.err("desktop_add_chat_message", bad), "invalid message timestamp: expected a time in the years 0000 to 9999")
        << ms;
  }
  // One comparison covers the five refusals above: the role, the id and three timestamps.
  EXPECT_EQ(slurp(file), before);
  // The edges themselves are stored and read back, and the chat stays in the list.
  for (int64_t ms : {int64_t{253402300799999}, int64_t{-62167219200000}}) {
    bad["timestamp"] = ms;
    h.ok("desktop_add_chat_message", bad);
  }
  EXPECT_EQ(h.ok("desktop_get_chat_messages", Json{{"chatId", kId}}).size(), 2u);
  EXPECT_EQ(h.ok("desktop_list_chat_summaries", Json::object()).size(), 1u);
}

TEST(ChatCommands, DeleteChat) {
  StoreHarness h;
  // A blank id is refused before the data folder is looked for, which is why this error comes
  // first although nothing is configured.
  EXPECT_EQ(h.err("desktop_delete_chat", Json{{"chatId", "  "}}), "missing chat id");
  EXPECT_EQ(h.err("desktop_delete_chat", Json{{"chatId", kId}}), "chat data folder is not configured");
  fs::path root = h.activate();
  h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
  // Moves the chat down into a category, so the deletion has to search for it and leaves a parent
  // folder behind.
  h.ok("desktop_set_chat_category_path", Json{{"chatId", kId}, {"path", {"Work"}}, {"manual", true}});
  // A file the program did not write shows that the folder goes with whatever is in it.
  spit(root / "chats" / "work" / ("new-chat--" + kId) / "attachments" / "a.bin", "x");
  EXPECT_EQ(h.ok("desktop_delete_chat", Json{{"chatId", " " + kId + " "}}), Json());
  EXPECT_FALSE(fs::exists(root / "chats" / "work" / ("new-chat--" + kId)));
  EXPECT_TRUE(fs::is_directory(root / "chats" / "work"));  // emptied categories stay
  // Deleting a second time is an error, so a caller that repeats the command has to expect it.
  EXPECT_EQ(h.err("desktop_delete_chat", Json{{"chatId", kId}}),
            "could not find a conversation folder for that chat id");
  EXPECT_EQ(h.err("desktop_delete_chat", Json{{"chatId", "bad"}}), "invalid chat id");

  // Links are removed, never followed: files outside the data folder survive the deletion.
  spit(h.base / "outside" / "keep.txt", "mine");
  // Made beforehand because the rename below does not create missing parent folders.
  fs::create_directories(h.base / "linked-chat");
  h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
  fs::path folder = root / "chats" / ("new-chat--" + kId);
  fs::create_directory_symlink(h.base / "outside", folder / "attachments");
  h.ok("desktop_delete_chat", Json{{"chatId", kId}});
  // `symlink_status` looks at the entry itself. Plain `exists` would follow a link and report
  // nothing for one whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(slurp(h.base / "outside" / "keep.txt"), "mine");
  // A chat folder kept outside the data folder and linked in is a chat like any other: listed,
  // read and written where it lives; deleting it removes the link and leaves the folder it led to.
  h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
  // The folder moves away and a link takes its old path, so the name the chat is looked up under
  // does not change.
  fs::rename(folder, h.base / "linked-chat" / "real");
  fs::create_directory_symlink(h.base / "linked-chat" / "real", folder);
  ASSERT_EQ(h.ok("desktop_list_chat_summaries", Json::object()).size(), 1u);
  h.ok("desktop_add_chat_message",
       Json{{"chatId", kId}, {"id", nullptr}, {"role", "user"}, {"content", "kept outside"}, {"timestamp", 1}});
  EXPECT_EQ(h.ok("desktop_get_chat_messages", Json{{"chatId", kId}})[0]["content"], "kept outside");
  EXPECT_NE(slurp(h.base / "linked-chat" / "real" / "conversation.md").find("kept outside"), std::string::npos);
  // Writing has to go through the link; replacing it with a real folder would split the chat into
  // two copies.
  EXPECT_TRUE(fs::is_symlink(folder));
  h.ok("desktop_delete_chat", Json{{"chatId", kId}});
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_TRUE(fs::exists(h.base / "linked-chat" / "real" / "conversation.md"));
  fs::create_directory_symlink(h.base / "linked-chat" / "real", folder);
  // The same folder linked from inside the data folder is a chat like any other.
  fs::remove(folder);
  // "kept-here" lies beside "chats", not in it, so the chat is reached through the link alone and
  // is listed once.
  fs::rename(h.base / "linked-chat" / "real", root / "kept-here");
  fs::create_directory_symlink(root / "kept-here", folder);
  EXPECT_EQ(h.ok("desktop_list_chat_summaries", Json::object()).size(), 1u);
  h.ok("desktop_delete_chat", Json{{"chatId", kId}});
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
}

// Setting a title rewrites the transcript and moves the folder to the name that the new title
// gives, with everything in it. Later steps find the chat by its id, wherever the step before has
// put it.
TEST(ChatCommands, RenameFollowsTheTitleSlug) {
  StoreHarness h;
  fs::path chats = h.activate() / "chats";
  h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
  h.ok("desktop_touch_chat_meta", Json{{"chatId", kId}, {"title", "  Trip plan!"}});
  fs::path renamed = chats / "trip-plan--a1b2c3";
  ASSERT_TRUE(fs::exists(renamed / "conversation.md"));
  EXPECT_TRUE(fs::exists(renamed / "scheduled.json"));
  auto t = parse_chat_markdown(slurp(renamed / "conversation.md"));
  // The front matter keeps the title as it was sent, outer spaces and "!" included; just the
  // folder name is made from the slug.
  EXPECT_EQ(t->front.title, "  Trip plan!");
  // Same slug: the folder keeps its name.
  h.ok("desktop_touch_chat_meta", Json{{"chatId", kId}, {"title", "trip PLAN"}});
  EXPECT_TRUE(fs::exists(renamed));
  // Another chat with the same title and a shared id prefix gets one more digit.
  h.ok("desktop_create_chat", Json{{"preferredChatId", kTwin}});
  h.ok("desktop_touch_chat_meta", Json{{"chatId", kTwin}, {"title", "Trip plan"}});
  // The name with six digits belongs to the first chat, so the twin takes seven.
  EXPECT_TRUE(fs::exists(chats / "trip-plan--a1b2c3d" / "conversation.md"));
  // Back to "New chat": the full id again.
  h.ok("desktop_touch_chat_meta", Json{{"chatId", kId}, {"title", " NEW CHAT "}});
  EXPECT_TRUE(fs::exists(chats / ("new-chat--" + kId) / "conversation.md"));
  // Any folder of a candidate name counts as taken, chat or not.
  fs::create_directories(chats / "blocked--a1b2c3");
  h.ok("desktop_touch_chat_meta", Json{{"chatId", kId}, {"title", "Blocked"}});
  EXPECT_TRUE(fs::exists(chats / "blocked--a1b2c3d" / "conversation.md"));
  // The folder in the way stays as it was; the chat is neither moved into it nor merged with it.
  EXPECT_FALSE(fs::exists(chats / "blocked--a1b2c3" / "conversation.md"));
  EXPECT_EQ(h.err("desktop_touch_chat_meta", Json{{"chatId", "c1b2c3d4-0000-4000-8000-000000000001"}, {"title", "x"}}),
            "chat not found");
}

// A "New chat" name already carries the full id, so there is no longer suffix to turn to and a
// clash has to end in an error.
TEST(ChatCommands, RenameOntoAnExistingNewChatFolderFails) {
  StoreHarness h;
  fs::path chats = h.activate() / "chats";
  h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
  h.ok("desktop_touch_chat_meta", Json{{"chatId", kId}, {"title", "Named"}});
  // An empty folder is the telling case: on POSIX systems a rename replaces an empty directory
  // without complaint, so the name has to be checked before the move.
  fs::create_directories(chats / ("new-chat--" + kId));
  std::string before = slurp(chats / "named--a1b2c3" / "conversation.md");
  EXPECT_EQ(h.err("desktop_touch_chat_meta", Json{{"chatId", kId}, {"title", "New chat"}}),
            "cannot rename chat folder: a folder with that name already exists");
  // The title in the transcript must not change either, or it would no longer fit the folder's
  // name.
  EXPECT_EQ(slurp(chats / "named--a1b2c3" / "conversation.md"), before);
}

TEST(ChatCommands, CategoryMovesAndPruning) {
  StoreHarness h;
  fs::path chats = h.activate() / "chats";
  const std::string other = "b1b2c3d4-0000-4000-8000-000000000001";
  for (const auto& id : {kId, other}) h.ok("desktop_create_chat", Json{{"preferredChatId", id}});
  h.ok("desktop_set_chat_category_path",
       Json{{"chatId", kId}, {"path", {" Work ", "Q3/Planning", "ignored"}}, {"manual", nullptr}, {"categoryAutoAtUserTurns", 3}});
  // "Q3/Planning" is first cleaned to "Q3Planning" and then made into the slug "q3planning"; the
  // third name is dropped. The front matter keeps the cleaned names, the folders use the slugs.
  fs::path moved = chats / "work" / "q3planning" / ("new-chat--" + kId);
  ASSERT_TRUE(fs::exists(moved / "conversation.md"));
  EXPECT_TRUE(fs::exists(moved / "scheduled.json"));
  auto t = parse_chat_markdown(slurp(moved / "conversation.md"));
  EXPECT_EQ(t->front.category_path, (std::vector<std::string>{"Work", "Q3Planning"}));
  // Without `manual` the count of user turns is stored with the category.
  EXPECT_EQ(t->front.category_auto_at_user_turns, 3);
  EXPECT_FALSE(t->front.category_path_manual);
  std::string updated = t->front.updated_at;

  // Same place: only the transcript changes.
  h.ok("desktop_set_chat_category_path",
       Json{{"chatId", kId}, {"path", {"work", "q3 planning!"}}, {"manual", true}, {"categoryAutoAtUserTurns", 9}});
  // "q3 planning!" gives the slug "q3-planning" and not "q3planning", so this call still moves the
  // chat. The next one gives the same slugs, and there the folder stays where it is.
  EXPECT_TRUE(fs::exists(chats / "work" / "q3-planning" / ("new-chat--" + kId)));
  h.ok("desktop_set_chat_category_path",
       Json{{"chatId", kId}, {"path", {"Work", "Q3 Planning"}}, {"manual", true}, {"categoryAutoAtUserTurns", 9}});
  moved = chats / "work" / "q3-planning" / ("new-chat--" + kId);
  t = parse_chat_markdown(slurp(moved / "conversation.md"));
  EXPECT_EQ(t->front.category_path_manual, true);
  // A category set by hand drops the count, although 9 was sent along with it.
  EXPECT_FALSE(t->front.category_auto_at_user_turns);
  // Filing a chat under a category does not count as activity: `updatedAt` is the same after three
  // calls.
  EXPECT_EQ(t->front.updated_at, updated);

  // Puts a second chat in "work", so that the next call can show where the clearing of empty
  // folders stops.
  h.ok("desktop_set_chat_category_path", Json{{"chatId", other}, {"path", {"Work"}}});
  h.ok("desktop_set_chat_category_path", Json{{"chatId", kId}, {"path", nullptr}});
  EXPECT_TRUE(fs::exists(chats / ("new-chat--" + kId) / "conversation.md"));
  // Moving the chat out removes "q3-planning", now empty, while "work" stays because the other
  // chat is in it. Deleting a chat is different: it leaves the emptied category.
  EXPECT_FALSE(fs::exists(chats / "work" / "q3-planning"));
  EXPECT_TRUE(fs::exists(chats / "work" / ("new-chat--" + other)));
  t = parse_chat_markdown(slurp(chats / ("new-chat--" + kId) / "conversation.md"));
  // A null path clears the category and the `manual` mark together.
  EXPECT_FALSE(t->front.category_path);
  EXPECT_FALSE(t->front.category_path_manual);
  // Both names are empty once cleaned, which is the same as no category: the chat moves back to
  // the top.
  h.ok("desktop_set_chat_category_path", Json{{"chatId", other}, {"path", Json::array({"  ", "/"})}});
  // The last chat has left "work", so it goes too; the clearing ends there and does not reach
  // "chats" itself.
  EXPECT_FALSE(fs::exists(chats / "work"));
  EXPECT_TRUE(fs::exists(chats / "README.txt"));

  // Onto an existing folder of the same name: refused, nothing changes.
  fs::create_directories(chats / "dest" / ("new-chat--" + kId));
  // Taken before the refused move to show that the new category is not written when the folder
  // cannot follow.
  std::string before = slurp(chats / ("new-chat--" + kId) / "conversation.md");
  EXPECT_EQ(h.err("desktop_set_chat_category_path", Json{{"chatId", kId}, {"path", {"Dest"}}, {"manual", true}}),
            "target conversation folder already exists");
  EXPECT_EQ(slurp(chats / ("new-chat--" + kId) / "conversation.md"), before);
  EXPECT_EQ(h.err("desktop_set_chat_category_path", Json{{"chatId", "x"}, {"path", nullptr}}), "invalid chat id");
  EXPECT_EQ(h.err("desktop_set_chat_category_path",
                  Json{{"chatId", "c1b2c3d4-0000-4000-8000-000000000001"}, {"path", nullptr}}),
            "chat not found");
}

// Large transcripts (past the 64 KiB the lookup reads first): found by id whether their front
// matter closes early, late or with CRLF line ends; others are passed over; a damaged one that
// names the id is not taken for it.
TEST(ChatLookup, LargeTranscriptsAreFoundByTheirId) {
  StoreHarness h;
  fs::path chats = h.activate() / "chats";
  // A message of 100 KiB carries the transcript past the 64 KiB of the first read, whatever the
  // length of its front matter.
  const std::string big(100 * 1024, 'x');
  auto write_chat = [&](const fs::path& dir, const std::string& id, const std::string& title, bool crlf = false) {
    ChatFrontmatter f{id, title, "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"};
    std::string text = render_chat_markdown(f, {{"11111111-1111-4111-8111-111111111111", "user", big, 5}});
    // Turns the line ends of the whole text into CRLF, the front matter's markers included, as an
    // editor on Windows might save it.
    if (crlf) {
      std::string out;
      for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
      }
      text = out;
    }
    spit(dir / "conversation.md", text);
  };
  const std::string ids[] = {"a0000000-0000-4000-8000-000000000001", "a0000000-0000-4000-8000-000000000002",
                             "a0000000-0000-4000-8000-000000000003", "a0000000-0000-4000-8000-000000000004"};
  // The folder names hold no ids here, so a chat can be found by its front matter alone.
  write_chat(chats / "one", ids[0], "Short title");
  write_chat(chats / "two", ids[1], std::string(70 * 1024, 't'));  // front matter closes after 64 KiB
  write_chat(chats / "three", ids[2], "Windows", true);
  // Names the fourth id but its message never closes: passed over, and the id is not found.
  spit(chats / "broken" / "conversation.md",
       render_chat_markdown({ids[3], "Broken", "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"},
                            {{"11111111-1111-4111-8111-111111111111", "user", big, 5}})
           .substr(0, 90 * 1024));
  // The broken file was cut at 90 KiB, inside its 100 KiB message: its front matter is whole, and
  // nothing in the first 64 KiB shows the damage. Telling it from a good chat takes reading on to
  // the end.
  EXPECT_EQ(resolve_chat_folder(chats, ids[0]).value(), chats / "one");
  EXPECT_EQ(resolve_chat_folder(chats, ids[1]).value(), chats / "two");
  EXPECT_EQ(resolve_chat_folder(chats, ids[2]).value(), chats / "three");
  EXPECT_EQ(resolve_chat_folder(chats, ids[3]).value(), std::nullopt);
  for (const auto& id : {ids[0], ids[1], ids[2]}) {
    Json msgs = h.ok("desktop_get_chat_messages", Json{{"chatId", id}});
    ASSERT_EQ(msgs.size(), 1u) << id;
    // Compares the whole message, so a reader that stopped after its first 64 KiB would fail here.
    EXPECT_EQ(msgs[0]["content"], big) << id;
  }
  // Three of the four: the broken transcript is left out of the list without making the command
  // fail.
  EXPECT_EQ(h.ok("desktop_list_chat_summaries").size(), 3u);
}

// Whatever title the program writes it reads back: long ones, ones the writer must quote, ones
// holding brackets in each of the writer's styles, and the chat keeps taking messages.
TEST(ChatCommands, EveryTitleTheProgramWritesReadsBack) {
  auto times = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string titles[] = {
      times("plan: ", 50'000) + "end",                          // 300 KB, single-quoted
      "It's \"quoted\": yes, 'twice'",                          // both quotes and ": "
      "Été 2024 — plans: 東京 🎉",                              // non-ASCII with ": "
      times("日本語の題: ", 20'000),                            // 320 KB of non-ASCII
      times("a [ ", 40) + "x",                                  // brackets in a plain scalar
      times("[", 100),                                          // single-quoted brackets
      "line one\n" + times("[", 60) + "\nend",                  // literal block
      " leading space\n" + times("{", 40),                      // literal block with its indent
      "tab\there " + times("[", 40) + times("]", 40),           // double-quoted
      times("x", 300'000) + " #" + times("[", 50),              // long, with a comment's mark
  };
  StoreHarness h;
  fs::path root = h.activate();
  for (const auto& title : titles) {
    // Names the title in a failure's output by its first 40 bytes, since some titles run to
    // hundreds of kilobytes.
    SCOPED_TRACE(title.substr(0, 40));
    // A fresh id for each title keeps the chats apart even where titles with no letters or digits
    // share a slug.
    const std::string id = velmora::core::uuid_v4();
    h.ok("desktop_create_chat", Json{{"preferredChatId", id}});
    h.ok("desktop_touch_chat_meta", Json{{"chatId", id}, {"title", title}});
    // 48 brackets are exactly the most a category name may hold, so the name must come back uncut.
    // It also puts brackets in the front matter a second time, beside the title's.
    h.ok("desktop_set_chat_category_path", Json{{"chatId", id}, {"path", {times("[", 48), "b [ [ [ [ [ [ ["}}});
    // Adding a message needs the transcript read first, so this fails if the title or category
    // just written does not parse.
    h.ok("desktop_add_chat_message",
         Json{{"chatId", id}, {"id", nullptr}, {"role", "user"}, {"content", "hi"}, {"timestamp", 7}});
    bool listed = false;
    for (const auto& s : h.ok("desktop_list_chat_summaries")) {
      // The list holds the chats of earlier rounds too, so this round's is picked out by its id.
      if (s["id"] != id) continue;
      listed = true;
      // Compared inside `EXPECT_TRUE` so that a mismatch does not print both titles in full.
      EXPECT_TRUE(s["title"] == title);
      EXPECT_EQ(s["categoryPath"], Json::array({times("[", 48), "b [ [ [ [ [ [ ["}));
    }
    // Without this, a chat missing from the list would pass, as the checks in the loop would not
    // run.
    EXPECT_TRUE(listed);
    EXPECT_EQ(h.ok("desktop_get_chat_messages", Json{{"chatId", id}}).size(), 1u);
  }
  // What no chat of the program's holds stays refused before the YAML reader sees it.
  const std::string deep = "d1000000-0000-4000-8000-0000000000dd";
  // Written by hand with its 5000 brackets unquoted, so to YAML they are lists nested 5000 deep.
  // In the titles above brackets are plain characters, because the writer quotes them or they
  // stand inside other text.
  spit(root / "chats" / ("deep--" + deep) / "conversation.md",
       "---\nchatId: " + deep + "\ntitle: " + times("[", 5000) + times("]", 5000) +
           "\ncreatedAt: 2025-01-01T00:00:00.000Z\nupdatedAt: 2025-01-01T00:00:00.000Z\n---\n\n");
  // Counts the titles' chats alone: one transcript that cannot be read does not spoil the list for
  // the rest.
  EXPECT_EQ(h.ok("desktop_list_chat_summaries").size(), std::size(titles));
  // Asked for by its id the chat is found, and the reason it cannot be read is reported instead of
  // an empty list.
  EXPECT_EQ(h.err("desktop_get_chat_messages", Json{{"chatId", deep}}), "front matter too deeply nested");
}
