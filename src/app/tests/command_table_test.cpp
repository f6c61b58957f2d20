/*
 * Builds the real command table and checks it from two sides: the set of names it holds, and the
 * replies it gives to calls with unfit arguments. Calls go through a small harness that turns the
 * dispatcher's callback into a returned value. The error texts are compared word for word, as the
 * interface receives them. Because the table is the program's own, a command that is added,
 * renamed or removed has to be matched here.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "app/command_table.hpp"
#include "vrim_client/state.hpp"

using namespace velmora;
using namespace velmora::bridge;
using velmora::app::build_command_table;

namespace {

// The dispatcher gets the addresses of `app` and `states`, so both are declared before it: they
// are built first and destroyed last. The state table starts empty, and a test that needs a state
// adds it before calling.
struct Harness {
  AppHandle app{"app.velmora.test", "Velmora", "0.28.1", std::nullopt, std::nullopt, std::nullopt};
  StateTable states;
  Dispatcher dispatcher{build_command_table(), &app, &states};

  // Dispatches and waits for the reply (async replies run on the pool thread in tests).
  std::optional<CommandResult> call(const std::string& name, Call::Args args) {
    // An empty result means that no command took the name, while a held result may still carry an
    // error. The callback refers to the local promise, which stays alive because the function
    // waits for the reply before returning.
    std::promise<CommandResult> p;
    auto f = p.get_future();
    bool handled = dispatcher.dispatch({name, std::move(args), nullptr, [&](CommandResult r) { p.set_value(std::move(r)); }});
    // No reply comes for a name that is not handled, so waiting on the future here would never
    // end.
    if (!handled) return std::nullopt;
    return f.get();
  }
};

}  // namespace

TEST(CommandTable, HasExactlyTheFiftyFiveCommands) {
  const std::set<std::string> expected{
      "auth_get_access_token",
      "auth_set_access_token",
      "auth_clear_access_token",
      "auth_get_refresh_token",
      "auth_set_refresh_token",
      "auth_clear_refresh_token",
      "desktop_get_chat_root",
      "desktop_ensure_chat_root",
      "desktop_set_chat_root",
      "desktop_pick_chat_root",
      "desktop_list_chat_summaries",
      "desktop_create_chat",
      "desktop_get_chat_messages",
      "desktop_delete_chat",
      "desktop_add_chat_message",
      "desktop_update_chat_message",
      "desktop_delete_messages_from",
      "desktop_delete_message_range",
      "desktop_touch_chat_meta",
      "desktop_get_chat_search_experience",
      "desktop_get_chat_search_enabled",
      "desktop_set_chat_search_experience",
      "desktop_set_chat_search_enabled",
      "desktop_set_chat_category_path",
      "desktop_set_chat_schedule_hub",
      "desktop_get_conversation_scheduled_state",
      "desktop_set_conversation_scheduled_state",
      "desktop_append_diagnostics_line",
      "desktop_load_skill_draft",
      "desktop_save_skill_draft",
      "desktop_clear_skill_draft",
      "desktop_save_skill_published_cache",
      "desktop_pick_vault_files",
      "desktop_vault_picks_from_paths",
      "desktop_vault_write_utf8",
      "desktop_vault_read_utf8",
      "desktop_vault_mkdir",
      "desktop_vault_exists",
      "desktop_vault_is_directory",
      "desktop_vault_list_names",
      "desktop_vault_remove",
      "desktop_vault_rename",
      "vrim_client_encrypt_request",
      "vrim_client_decrypt_response_chunk",
      "vrim_client_free_session",
      "vrim_client_active_session_count",
      "vrim_client_http_post",
      "vrim_client_http_post_stream",
      "vrim_client_http_post_stream_cancel",
      "vrim_client_http_get",
      "desktop_verify_quorvel_attestation",
      "desktop_verify_snp_with_collateral",
      "desktop_open_external_http_url",
      "desktop_passkey_start_registration",
      "desktop_passkey_start_authentication",
  };
  // Guards the list itself: a set drops repeated entries, so a name written twice would leave 54.
  ASSERT_EQ(expected.size(), 55u);
  auto names = build_command_table().names();
  // Beside them, the shell's built-ins that a module provides (self-update and its records),
  // still held to the permission table by the shell.
  const std::set<std::string> builtins = {"plugin:updater|check", "plugin:updater|download",
                                          "plugin:updater|download_and_install", "plugin:updater|install",
                                          "plugin:resources|close"};
  std::set<std::string> provided;
  for (const auto& n : names)
    if (n.starts_with("plugin:")) provided.insert(n);
  // Compared as whole sets, so both a missing built-in and an unexpected one fail.
  EXPECT_EQ(provided, builtins);
  // The built-ins have been checked by now; without them the counts below concern the program's
  // own commands alone.
  std::erase_if(names, [](const std::string& n) { return n.starts_with("plugin:"); });
#ifdef VELMORA_TEST_HOOKS
  // The test build also answers the interface's part of the test network profile.
  auto all = expected;
  all.insert("desktop_test_profile");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), all);
  // Taken out again so that the checks below hold for both builds.
  std::erase(names, std::string("desktop_test_profile"));
#endif
  // The count is taken before the names go into a set, where a command listed twice would vanish.
  EXPECT_EQ(names.size(), 55u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  for (const auto& n : names) {
    // The bounds are the lengths that occur in the list: `desktop_vault_mkdir` has 19 characters
    // and `desktop_get_conversation_scheduled_state` has 40.
    EXPECT_GE(n.size(), 19u) << n;
    EXPECT_LE(n.size(), 40u) << n;
  }
}

// The first name differs from a real command only in its capital letter, so names are matched
// exactly.
TEST(Dispatcher, UnknownAndCaseMismatchedNamesAreNotHandled) {
  Harness h;
  EXPECT_FALSE(h.call("Desktop_delete_chat", Json::object()));
  EXPECT_FALSE(h.call("no_such_command", Json::object()));
}

TEST(Dispatcher, DecodeErrorTexts) {
  Harness h;
  struct Case { const char* command; Json args; std::string text; };
  // A missing key and a null are different things for `optionsJson`: the first fails in decoding,
  // the second passes it and gets the command's own answer. The extra keys `app` and `state` do
  // not disturb the call, which goes on to the URL check. That check also refuses the scheme in
  // capitals.
  const Case cases[] = {
      {"desktop_passkey_start_registration", Json::object(),
       "invalid args `optionsJson` for command `desktop_passkey_start_registration`: command "
       "desktop_passkey_start_registration missing required key optionsJson"},
      {"desktop_passkey_start_authentication", Json{{"optionsJson", nullptr}}, "webauthn_macos_unavailable"},
      {"desktop_open_external_http_url", Json{{"url", 5}},
       "invalid args `url` for command `desktop_open_external_http_url`: invalid type: integer `5`, expected a string"},
      {"desktop_open_external_http_url", Json{{"url", "mailto:a@b.c"}, {"app", 1}, {"state", 2}},
       "only http(s) URLs can be opened"},
      {"desktop_open_external_http_url", Json{{"url", "HTTPS://example.test"}}, "only http(s) URLs can be opened"},
  };
  for (const auto& c : cases) {
    auto r = h.call(c.command, c.args);
    // Stops on an unhandled name before the result is read; the next check makes sure that the
    // reply is an error.
    ASSERT_TRUE(r) << c.command;
    ASSERT_FALSE(r->has_value()) << c.command;
    EXPECT_EQ(r->error(), c.text);
  }
}

// One case for every kind of argument the command table decodes, each through a command that
// takes it, with the text the interface receives.
TEST(Dispatcher, DecodeErrorsForEveryArgumentKindOfTheTable) {
  Harness h;
  // The network client's commands need this state, and a missing state is reported before the
  // arguments are decoded. Without it those cases would never reach the argument they are about.
  h.states.manage(vrim_client::VrimClientState::create(std::nullopt).value());
  // A usable chat id and request let decoding get past the earlier arguments, so the failure comes
  // from the one under test.
  const Json chat = "a1b2c3d4-0000-4000-8000-000000000001";
  const Json post = {{"url", "http://127.0.0.1:9/"}, {"headers", Json::object()}, {"body", ""}};
  // `kind` labels the case in the test output and also picks out the channel case below; `key` and
  // `reason` are the parts from which the expected text is put together.
  struct Case {
    const char* kind;
    const char* command;
    Json args;
    const char* key;
    std::string reason;
  };
  // The wording tells two faults apart. A value of the wrong sort gives "invalid type", such as
  // 1.5 for a whole number. A whole number outside the range gives "invalid value": 3000000000 is
  // above the 32-bit limit of 2147483647, and -1 is below the unsigned minimum of 0. In a list the
  // faulty element is described, not the list.
  const Case cases[] = {
      {"text, absent", "desktop_delete_chat", Json::object(), "chatId", "command desktop_delete_chat missing required key chatId"},
      {"text", "desktop_get_chat_messages", {{"chatId", 5}}, "chatId", "invalid type: integer `5`, expected a string"},
      {"text or null", "desktop_set_chat_search_experience", {{"chatId", chat}, {"value", true}}, "value",
       "invalid type: boolean `true`, expected a string"},
      {"boolean", "desktop_set_chat_search_enabled", {{"chatId", chat}, {"enabled", "yes"}}, "enabled",
       "invalid type: string \"yes\", expected a boolean"},
      {"boolean or null", "desktop_set_chat_category_path", {{"chatId", chat}, {"path", nullptr}, {"manual", 1}}, "manual",
       "invalid type: integer `1`, expected a boolean"},
      {"signed 64-bit", "desktop_add_chat_message",
       {{"chatId", chat}, {"id", nullptr}, {"role", "user"}, {"content", "x"}, {"timestamp", 1.5}}, "timestamp",
       "invalid type: floating point `1.5`, expected i64"},
      {"signed 32-bit or null", "desktop_set_chat_category_path",
       {{"chatId", chat}, {"path", nullptr}, {"manual", nullptr}, {"categoryAutoAtUserTurns", 3000000000LL}},
       "categoryAutoAtUserTurns", "invalid value: integer `3000000000`, expected i32"},
      {"list of texts", "desktop_vault_picks_from_paths", {{"paths", {"a", 1}}}, "paths",
       "invalid type: integer `1`, expected a string"},
      {"list of texts or null", "desktop_set_chat_category_path", {{"chatId", chat}, {"path", "a/b"}}, "path",
       "invalid type: string \"a/b\", expected a sequence"},
      {"unsigned 64-bit", "vrim_client_free_session", {{"clientSession", -1}}, "clientSession",
       "invalid value: integer `-1`, expected u64"},
      {"record", "desktop_save_skill_draft", {{"record", "x"}}, "record",
       "invalid type: string \"x\", expected struct SkillDraftRecordDto"},
      {"record of the network commands", "vrim_client_http_get", {{"req", 7}}, "req",
       "invalid type: integer `7`, expected struct VrimHttpGetRequest"},
      {"event channel", "vrim_client_http_post_stream", {{"req", post}, {"requestId", "r1"}, {"onEvent", "x"}}, "onEvent",
       "invalid channel value `x`, expected a string in the `__CHANNEL__:ID` format"},
      {"any JSON value, absent", "desktop_passkey_start_registration", Json::object(), "optionsJson",
       "command desktop_passkey_start_registration missing required key optionsJson"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto r = h.call(c.command, c.args);
    ASSERT_TRUE(r) << c.command;
    // If a call succeeds by mistake, the message shows the value it gave.
    ASSERT_FALSE(r->has_value()) << c.command << " gave " << r->value().dump();
    // The channel text stands alone; every other one is wrapped.
    const bool bare_text = std::string_view(c.kind) == "event channel";
    EXPECT_EQ(r->error(), bare_text ? std::string(c.reason)
                                    : std::string("invalid args `") + c.key + "` for command `" + c.command + "`: " + c.reason);
  }
  // An injected state that is not held comes before any sent argument.
  Harness bare;
  // The argument -1 is invalid as well, as the table above shows, so the text received tells which
  // of the two checks runs first.
  auto r = bare.call("vrim_client_free_session", Json{{"clientSession", -1}});
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error(),
            "state not managed for field `state` on command `vrim_client_free_session`. You must call `.manage()` before "
            "using this command");
}

// Raw bytes have no named keys, so the refusal comes when the command asks for `url` and carries
// the same opening as other argument errors.
TEST(Dispatcher, BytesPayloadIsRefusedPerKey) {
  Harness h;
  auto r = h.call("desktop_open_external_http_url", Bytes{1, 2, 3});
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error(),
            "invalid args `url` for command `desktop_open_external_http_url`: command desktop_open_external_http_url "
            "expected a value for key url but the IPC call used a bytes payload");
}

// The token commands wait on the secret store, which may show an unlock prompt: queued, so the
// window runs meanwhile and their replies keep their order.
TEST(CommandTable, TokenCommandsAreQueued) {
  auto full = build_command_table();
  for (const char* name : {"auth_get_access_token", "auth_set_access_token", "auth_clear_access_token",
                           "auth_get_refresh_token", "auth_set_refresh_token", "auth_clear_refresh_token"}) {
    // Has to stop the test on a missing name, because the next line reads through the pointer.
    ASSERT_NE(full.find(name), nullptr) << name;
    EXPECT_EQ(full.find(name)->mode, CommandMode::Queued) << name;
  }
}
