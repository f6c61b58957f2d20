/*
 * Exercises the command bridge from the caller's side: how a call's arguments are converted and
 * refused, how the dispatcher runs command bodies, and how JSON values are written as tapes.
 * Dispatcher tests fill a CommandTable, move it into a Dispatcher and send requests whose
 * callbacks fulfil a promise. Waiting on the matching future lets the same checks serve bodies
 * that run during dispatch and bodies that finish later on another thread.
 */
#include <gtest/gtest.h>

#include <future>

#include "bridge/bridge.hpp"
#include "harness/tape_json.hpp"

using namespace velmora;
using namespace velmora::bridge;

namespace {
// A record argument for `Call::arg`. Its from_json refuses anything but an object, then reads `n`
// as a 64-bit integer; the reader's message passes out unchanged, and the expectation on `rec`
// shows it wrapped with the argument and command names.
struct Probe {
  static std::expected<Probe, std::string> from_json(const Json& v) {
    if (!v.is_object()) return std::unexpected(core::invalid_type(v, "struct Probe"));
    VELMORA_TRY(n, core::read_json_field<int64_t>(v, "n"));
    return Probe{n};
  }
  int64_t n;
};
// Not placed in a state table by any test here, so asking a call for it has to fail.
struct NeverPlaced {};
}  // namespace

TEST(Call, ArgumentKindsAndMessages) {
  // The braces matter: `list` becomes the array ["a",1], while the doubled braces of `rec` make
  // the object {"n":"1"}. Each odd entry is aimed at one refusal below.
  Json args = {{"s", "x"},      {"b", true},          {"i32", 3000000000LL},   {"neg", -1},
               {"list", {"a", 1}}, {"nul", nullptr}, {"rec", {{"n", "1"}}}, {"ch", "__CHANNEL__:12"},
               {"badch", "__CHANNEL__:x"}};
  Call call("cmd_name_for_the_test", args, nullptr, nullptr, nullptr);
  EXPECT_EQ(call.arg<std::string>("s").value(), "x");
  // A null value and a missing key (next line) both read as an empty optional, so a command cannot
  // tell them apart through `arg`.
  EXPECT_FALSE(call.arg<std::optional<std::string>>("nul").value().has_value());
  EXPECT_FALSE(call.arg<std::optional<bool>>("absent").value().has_value());
  EXPECT_EQ(call.arg<bool>("s").error(), "invalid args `s` for command `cmd_name_for_the_test`: invalid type: string \"x\", expected a boolean");
  // 3000000000 is above the int32 maximum of 2147483647. An optional type forgives absence, not a
  // bad value, so this is an error rather than an empty optional.
  EXPECT_EQ(call.arg<std::optional<int32_t>>("i32").error(),
            "invalid args `i32` for command `cmd_name_for_the_test`: invalid value: integer `3000000000`, expected i32");
  // -1 must be refused, not wrapped to 18446744073709551615.
  EXPECT_FALSE(call.arg<uint64_t>("neg"));
  // The first element "a" is accepted and the second, 1, fails. The message names the whole
  // argument, not the position within the list.
  EXPECT_EQ(call.arg<std::vector<std::string>>("list").error(),
            "invalid args `list` for command `cmd_name_for_the_test`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(call.arg<Probe>("rec").error(),
            "invalid args `rec` for command `cmd_name_for_the_test`: invalid type: string \"1\", expected i64");
  EXPECT_EQ(call.arg<std::string>("nul").error(),
            "invalid args `nul` for command `cmd_name_for_the_test`: invalid type: null, expected a string");
  EXPECT_EQ(call.channel("ch").value().id(), 12u);
  // Channel failures carry their own text, without the "invalid args" prefix that names the
  // argument and command.
  EXPECT_EQ(call.channel("badch").error(),
            "invalid channel value `__CHANNEL__:x`, expected a string in the `__CHANNEL__:ID` format");
  EXPECT_EQ(call.state<NeverPlaced>().error(),
            "state not managed for field `state` on command `cmd_name_for_the_test`. You must call `.manage()` before "
            "using this command");
}

// Throws from a Sync and an Async body in turn. The exception must come back as a failed reply,
// since a caller waiting on a reply that is not sent would hang.
TEST(Dispatcher, ExceptionInABodyStillRepliesOnce) {
  CommandTable table;
  table.add("throws_for_the_test", CommandMode::Sync, [](Call&) -> CommandResult { throw std::runtime_error("boom"); });
  table.add("throws_async_for_test", CommandMode::Async, [](Call&) -> CommandResult { throw std::runtime_error("boom"); });
  AppHandle app;
  Dispatcher d(std::move(table), &app, nullptr);
  for (const char* name : {"throws_for_the_test", "throws_async_for_test"}) {
    // Made afresh for each command because a promise can be fulfilled once; a second set_value
    // throws.
    std::promise<CommandResult> p;
    auto f = p.get_future();
    int replies = 0;
    // The count is raised before set_value, so the waiting thread is sure to see it once get()
    // returns, even when the reply comes from another thread.
    ASSERT_TRUE(d.dispatch({name, Json::object(), nullptr, [&](CommandResult r) { ++replies; p.set_value(std::move(r)); }}));
    auto r = f.get();
    EXPECT_EQ(replies, 1);
    EXPECT_FALSE(r.has_value());
  }
}

// A queued command's body runs off the dispatching (main) thread: dispatch returns while the
// body still waits, as the token commands may wait on an unlock prompt of the secret store.
TEST(Dispatcher, QueuedBodiesLeaveTheMainThreadFree) {
  // The gate that holds the command's body. The body captures a shared_future by value, so it owns
  // a copyable handle to the gate.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CommandTable table;
  table.add("waits_for_the_test", CommandMode::Queued, [released](Call&) -> CommandResult {
    released.wait();
    return Json("answered");
  });
  AppHandle app;
  Dispatcher d(std::move(table), &app, nullptr);
  std::promise<CommandResult> p;
  auto f = p.get_future();
  // Dispatch runs on a helper thread so that a dispatch that blocks shows up as a timeout below
  // instead of hanging the test.
  auto dispatched = std::async(std::launch::async, [&] {
    return d.dispatch({"waits_for_the_test", Json::object(), nullptr, [&](CommandResult r) { p.set_value(std::move(r)); }});
  });
  // Released on every way out, so that a failure below never leaves the body waiting.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    // Can be called twice, by hand and again from the destructor. Without `done` the second
    // set_value would throw, and a throw out of a destructor ends the program.
    void now() {
      if (!done) p.set_value();
      done = true;
    }
    // The guard is declared after `dispatched`, so it is destroyed first. That order matters: the
    // destructor of a future from std::async waits for its task, which could not end if dispatch
    // were still held by the closed gate.
    ~Release() { now(); }
  } guard{release};
  // Ten seconds is an upper bound for a slow machine; wait_for comes back as soon as dispatch has
  // returned.
  const bool returned = dispatched.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "dispatch held the thread while the body waited";
  // No reply within 50 ms, with the gate still closed, shows that dispatch returned before the
  // body finished rather than after it.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  guard.now();
  EXPECT_TRUE(dispatched.get());
  EXPECT_EQ(f.get().value(), Json("answered"));
}

// A command that writes its value as text: a caller that renders replies gets that text itself
// (the value is never built), one that takes values gets it parsed; a failure or an exception
// reaches both as the failure, once. Sync and queued alike.
TEST(Dispatcher, TextCommandsReplyWithTheirOwnText) {
  // Runs three text commands (success, failure, exception) in two modes, and sends each to two
  // kinds of caller: one with text renderers and one that takes a CommandResult.
  CommandTable table;
  for (auto mode : {CommandMode::Sync, CommandMode::Queued}) {
    const std::string suffix = mode == CommandMode::Sync ? "_sync" : "_queued";
    table.add_text("text_for_the_test" + suffix, mode, [](Call&) -> TextResult { return std::string("[1,{\"b\":\"\\u00e9\"}]"); });
    table.add_text("fails_for_the_test" + suffix, mode, [](Call&) -> TextResult { return std::unexpected(std::string("no")); });
    table.add_text("throws_for_the_test" + suffix, mode, [](Call&) -> TextResult { throw std::runtime_error("boom"); });
  }
  AppHandle app;
  Dispatcher d(std::move(table), &app, nullptr);
  struct Case {
    // `name` lacks the mode suffix; `rendered` is what the text caller should receive and `value`
    // what the value caller should.
    const char* name;
    std::string rendered;
    CommandResult value;
  };
  const Case cases[] = {
      {"text_for_the_test", "text:[1,{\"b\":\"\\u00e9\"}]", Json::array({1, Json{{"b", "\xC3\xA9"}}})},
      {"fails_for_the_test", "failed:no", std::unexpected(std::string("no"))},
      {"throws_for_the_test", "failed:command throws_for_the_test_sync failed: boom", std::unexpected(std::string())},
  };
  for (const std::string suffix : {"_sync", "_queued"}) {
    for (const auto& c : cases) {
      const std::string name = c.name + suffix;
      SCOPED_TRACE(name);
      std::promise<std::string> rendered;
      int replies = 0;
      CommandRequest req{name, Json::object(), nullptr, nullptr};
      // A marker text: if the dispatcher went through a value for this caller, the marker would
      // arrive in place of the "text:" or "failed:" form and the comparison would fail.
      req.render = [](const CommandResult&) { return std::string("rendered from a value"); };
      req.render_text = [](TextResult r) { return r ? "text:" + *r : "failed:" + r.error(); };
      req.reply_text = [&](std::string text) {
        ++replies;
        rendered.set_value(std::move(text));
      };
      ASSERT_TRUE(d.dispatch(std::move(req)));
      std::string text = rendered.get_future().get();
      EXPECT_EQ(replies, 1);
      // The exception message contains the full command name, which differs between the two modes,
      // so it is built from `name` here instead of being taken from the row.
      if (std::string_view(c.name) == "throws_for_the_test") EXPECT_TRUE(text.starts_with("failed:command " + name + " failed: boom"));
      else EXPECT_EQ(text, c.rendered);

      std::promise<CommandResult> value;
      ASSERT_TRUE(d.dispatch({name, Json::object(), nullptr, [&](CommandResult r) { value.set_value(std::move(r)); }}));
      CommandResult r = value.get_future().get();
      // An ASSERT, because the lines below dereference both sides or read both errors, which is
      // valid only when the two agree on success.
      ASSERT_EQ(r.has_value(), c.value.has_value());
      if (r) EXPECT_EQ(*r, *c.value);
      else if (c.value.error().empty()) EXPECT_EQ(r.error(), "command " + name + " failed: boom");
      else EXPECT_EQ(r.error(), c.value.error());
    }
  }
}

// A command with a tape handler answers a caller that asks for tapes through it, any other
// caller through its text handler; a command without one answers both with its text.
TEST(Dispatcher, TheTapeHandlerAnswersOnlyACallerThatAsksForTapes) {
  // `with_tape` is given a second handler after its text handler, `text_only` is not. Their
  // outputs differ, so a reply reveals which handler ran.
  CommandTable table;
  table.add_text("with_tape", CommandMode::Queued, [](Call&) -> TextResult { return std::string("[1]"); },
                 [](Call&) -> TextResult { return std::string("tape"); });
  table.add_text("text_only", CommandMode::Sync, [](Call&) -> TextResult { return std::string("[2]"); });
  AppHandle app;
  Dispatcher d(std::move(table), &app, nullptr);
  // The prefix of `reply` names the renderer and the rest names the handler: "as tape:tape" is the
  // tape handler through render_tape, and "as text:[2]" is the fallback for a command without a
  // tape handler.
  const struct {
    const char* command;
    bool asks;
    const char* reply;
  } rows[] = {
      {"with_tape", true, "as tape:tape"},
      {"with_tape", false, "as text:[1]"},
      {"text_only", true, "as text:[2]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + (row.asks ? " (asks for tapes)" : ""));
    std::promise<std::string> rendered;
    CommandRequest req{row.command, Json::object(), nullptr, nullptr};
    req.render = [](const CommandResult&) { return std::string("from a value"); };
    req.render_text = [](TextResult r) { return "as text:" + r.value_or("?"); };
    // Setting render_tape is what makes the request ask for a tape; render_text stays set as well,
    // for the fallback.
    if (row.asks) req.render_tape = [](TextResult r) { return "as tape:" + r.value_or("?"); };
    req.reply_text = [&](std::string text) { rendered.set_value(std::move(text)); };
    ASSERT_TRUE(d.dispatch(std::move(req)));
    EXPECT_EQ(rendered.get_future().get(), row.reply);
  }
}

// A value as a tape reads back as the same value (numbers as the page's doubles); a value with
// the key "__proto__" or text that is not UTF-8 is refused and leaves the output as it was.
TEST(ValueTapes, JsonValuesReadBackAsThemselvesOrAreRefused) {
  // Covers nesting, empty containers, a negative fraction, an integer beyond 32 bits and a
  // character written as a surrogate pair, then a bare string and a bare empty array at the top
  // level.
  const Json values[] = {
      Json::parse(R"({"total":3,"version":"v1","messages":[{"id":"a","content":"caf\u00e9 \ud83e\udded","timestamp":1700000000000}],
                      "flags":[true,false,null],"empty":{},"none":[],"neg":-2.5})"),
      Json("plain"),
      Json::array(),
  };
  for (const Json& v : values) {
    // The leading "x" proves that the tape is appended to what is there; substr(1) below drops it
    // before reading.
    std::string out = "x";
    ASSERT_TRUE(append_value_tape(out, v)) << v.dump();
    const auto read = velmora::testing::json_of_tape(std::string_view(out).substr(1));
    // Both sides go through text and back, so that two values parsed in the same way are compared.
    EXPECT_EQ(Json::parse(read.dump()), Json::parse(v.dump())) << v.dump();
  }
  // The faults sit below the top level: a forbidden key in a nested object, a stray byte after a
  // valid element, and a key that ends in the middle of a two-byte character.
  const Json refused[] = {
      Json{{"a", Json{{"__proto__", 1}}}},
      Json::array({"ok", std::string("bad \xff byte")}),
      Json{{std::string("key \xc3"), 1}},
  };
  for (const Json& v : refused) {
    std::string out = "x";
    EXPECT_FALSE(append_value_tape(out, v));
    // In the array case "ok" comes before the bad string, so anything written for it before the
    // refusal has to be taken back too.
    EXPECT_EQ(out, "x");
  }
}
