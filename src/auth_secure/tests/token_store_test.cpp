// The token store against the real Secret Service of the session bus (the test run starts an
// unlocked gnome-keyring inside a private session bus). Each test uses its own application
// identifier, so parallel tests never see each other's items.
#include <gtest/gtest.h>

#include <spawn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "auth_secure/secret_store.hpp"
#include "auth_secure/state.hpp"
#include "auth_secure/token_store.hpp"
#include "bridge/bridge.hpp"
#include "app/command_table.hpp"
#include "velmora/core/uuid.hpp"

extern char** environ;

using namespace velmora;
using namespace velmora::bridge;
using namespace velmora::auth_secure;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-auth-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

// One "run" of the program: fresh, empty token states over a given identity and data folder.
struct Program {
  AppHandle app;
  StateTable states;
  Dispatcher dispatcher;

  Program(std::string identifier, std::optional<fs::path> data_dir)
      : app{std::move(identifier), "Velmora", "0.28.1", std::nullopt, std::move(data_dir), std::nullopt},
        dispatcher(app::build_command_table(), &app, &states) {
    states.manage(std::make_shared<AuthTokenState>());
    states.manage(std::make_shared<AuthRefreshTokenState>());
  }

  CommandResult call(const std::string& name, Json args = Json::object()) {
    std::promise<CommandResult> p;
    auto f = p.get_future();
    bool handled = dispatcher.dispatch({name, std::move(args), nullptr, [&](CommandResult r) { p.set_value(std::move(r)); }});
    if (!handled) return std::unexpected("not handled: " + name);
    return f.get();
  }
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error();
    return r.value_or(Json("<failed>"));
  }
};

std::string unique_identifier() { return "test.velmora.auth." + core::uuid_v4(); }

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::optional<std::string> keyring_item(const std::string& app, const char* name) {
  auto r = auth_secure::secret_lookup(app, name);
  EXPECT_TRUE(r.has_value()) << "the keyring must be reachable: " << r.error();
  return r.value_or(std::nullopt);
}

// Runs this test binary again as a separate process ("a restart of the program") with the
// given filter and extra environment; returns its exit status.
int run_child(const std::string& filter, const std::map<std::string, std::string>& extra_env,
              const std::vector<std::string>& drop_env = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra_env) env[k] = v;
  for (const auto& k : drop_env) env.erase(k);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<char*> argv{exe.data(), filter_arg.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* child_env(const char* name) { return std::getenv(name); }

}  // namespace

TEST(AuthTokens, SetTrimsGetReturnsAndEmptyClears) {
  TempDir dir;
  Program prog(unique_identifier(), dir.path);
  struct Case { const char* kind; const char* stored; };
  for (Case c : {Case{"access", "  tok-A1 \n"}, Case{"refresh", "\t\u3000tok-R1\r\n"}}) {
    std::string kind = c.kind;
    SCOPED_TRACE(kind);
    EXPECT_EQ(prog.ok("auth_get_" + kind + "_token"), Json(nullptr));
    EXPECT_EQ(prog.ok("auth_set_" + kind + "_token", {{"token", c.stored}}), Json(nullptr));
    const std::string expected = kind == "access" ? "tok-A1" : "tok-R1";
    EXPECT_EQ(prog.ok("auth_get_" + kind + "_token"), Json(expected));
    EXPECT_EQ(keyring_item(prog.app.identifier, ("auth_" + kind + "_token").c_str()), expected);

    // An empty or white-space token forgets it, exactly like Clear.
    EXPECT_EQ(prog.ok("auth_set_" + kind + "_token", {{"token", " \n "}}), Json(nullptr));
    EXPECT_EQ(prog.ok("auth_get_" + kind + "_token"), Json(nullptr));
    EXPECT_EQ(keyring_item(prog.app.identifier, ("auth_" + kind + "_token").c_str()), std::nullopt);
  }
  // Clearing when nothing is stored anywhere succeeds.
  EXPECT_EQ(prog.ok("auth_clear_access_token"), Json(nullptr));
  EXPECT_EQ(prog.ok("auth_clear_refresh_token"), Json(nullptr));
}

TEST(AuthTokens, KindsAreIndependent) {
  TempDir dir;
  Program prog(unique_identifier(), dir.path);
  write_file(dir.path / "auth_refresh_token", "legacy-refresh\n");
  prog.ok("auth_set_refresh_token", {{"token", "R"}});  // removes only its own legacy file
  write_file(dir.path / "auth_refresh_token", "legacy-refresh\n");

  prog.ok("auth_set_access_token", {{"token", "A"}});
  EXPECT_EQ(keyring_item(prog.app.identifier, "auth_refresh_token"), "R");
  EXPECT_TRUE(fs::exists(dir.path / "auth_refresh_token"));
  prog.ok("auth_clear_access_token");
  EXPECT_EQ(keyring_item(prog.app.identifier, "auth_refresh_token"), "R");
  EXPECT_TRUE(fs::exists(dir.path / "auth_refresh_token"));
  EXPECT_EQ(prog.ok("auth_get_refresh_token"), Json("R"));
  EXPECT_EQ(prog.ok("auth_get_access_token"), Json(nullptr));

  // Another application's items are not ours.
  Program other(unique_identifier(), dir.path);
  EXPECT_EQ(keyring_item(other.app.identifier, "auth_refresh_token"), std::nullopt);
  prog.ok("auth_clear_refresh_token");
}

TEST(AuthTokens, LegacyFileIsReadThenRemovedOnNextSetOrClear) {
  TempDir dir;
  fs::path data = dir.path / "share" / "app";  // created by the store when missing
  Program prog(unique_identifier(), data);
  struct Case { const char* content; Json expected; };
  const Case cases[] = {
      {"legacy-token\n", Json("legacy-token")},
      {"  \n legacy-token \r\n", Json("legacy-token")},
      {" \n\t ", Json(nullptr)},
      {"", Json(nullptr)},
  };
  fs::create_directories(data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(data / "auth_access_token", c.content);
    EXPECT_EQ(prog.ok("auth_get_access_token"), c.expected);
  }
  fs::remove(data / "auth_access_token");
  fs::remove(data);
  EXPECT_EQ(prog.ok("auth_get_access_token"), Json(nullptr));
  EXPECT_TRUE(fs::is_directory(data)) << "the data folder is created on the way to the legacy path";

  // A get does not fill the cache and does not remove the file.
  write_file(data / "auth_access_token", "legacy-token\n");
  EXPECT_EQ(prog.ok("auth_get_access_token"), Json("legacy-token"));
  EXPECT_TRUE(fs::exists(data / "auth_access_token"));

  // The next set stores the new token and deletes the file.
  prog.ok("auth_set_access_token", {{"token", "fresh"}});
  EXPECT_FALSE(fs::exists(data / "auth_access_token"));
  EXPECT_EQ(keyring_item(prog.app.identifier, "auth_access_token"), "fresh");

  // A clear deletes it too.
  write_file(data / "auth_refresh_token", "old-refresh");
  EXPECT_EQ(prog.ok("auth_get_refresh_token"), Json("old-refresh"));
  prog.ok("auth_clear_refresh_token");
  EXPECT_FALSE(fs::exists(data / "auth_refresh_token"));
  EXPECT_EQ(prog.ok("auth_get_refresh_token"), Json(nullptr));
  prog.ok("auth_clear_access_token");
}

TEST(AuthTokens, FailuresGiveTheirTexts) {
  TempDir dir;
  {
    Program prog(unique_identifier(), dir.path);
    write_file(dir.path / "auth_access_token", std::string("tok\xff\xfe", 5));
    auto r = prog.call("auth_get_access_token");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");

    if (::geteuid() != 0) {  // root reads anything
      write_file(dir.path / "auth_refresh_token", "tok");
      fs::permissions(dir.path / "auth_refresh_token", fs::perms::none);
      r = prog.call("auth_get_refresh_token");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "Permission denied (os error 13)");
    }
  }
  {
    // No application data folder can be named.
    Program prog(unique_identifier(), std::nullopt);
    auto r = prog.call("auth_get_access_token");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "unknown path");
    // The secret store already holds the token when the legacy path fails.
    r = prog.call("auth_set_access_token", {{"token", "t"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "unknown path");
    EXPECT_EQ(keyring_item(prog.app.identifier, "auth_access_token"), "t");
    EXPECT_EQ(prog.ok("auth_get_access_token"), Json("t"));
    auth_secure::secret_clear(prog.app.identifier, "auth_access_token");
  }
  {
    // A file standing where the data folder should be.
    write_file(dir.path / "blocker", "x");
    Program prog(unique_identifier(), dir.path / "blocker" / "app");
    auto r = prog.call("auth_get_refresh_token");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  }
  {
    Program prog(unique_identifier(), dir.path);
    auto r = prog.call("auth_set_access_token", {{"token", 5}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid args `token` for command `auth_set_access_token`: invalid type: integer `5`, expected a string");
    StateTable empty;
    Dispatcher bare(app::build_command_table(), &prog.app, &empty);
    std::promise<CommandResult> p;
    auto f = p.get_future();
    bare.dispatch({"auth_get_refresh_token", Json::object(), nullptr, [&](CommandResult res) { p.set_value(std::move(res)); }});
    auto got = f.get();  // queued: the reply comes from the runtime
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              "state not managed for field `state` on command `auth_get_refresh_token`. You must call `.manage()` "
              "before using this command");
  }
}

// Set in one run, read back in a later run of the program.
TEST(AuthTokens, TokenSurvivesARestart) {
  TempDir dir;
  const std::string id = unique_identifier();
  {
    Program first(id, dir.path);
    first.ok("auth_set_access_token", {{"token", " survivor-access "}});
    first.ok("auth_set_refresh_token", {{"token", "survivor-refresh\n"}});
  }
  int status = run_child("AuthTokensChild.ReadsBothTokens",
                         {{"VELMORA_AUTH_CHILD_APP", id}, {"VELMORA_AUTH_CHILD_DIR", dir.path.string()}});
  EXPECT_EQ(status, 0);
  Program cleanup(id, dir.path);
  cleanup.ok("auth_clear_access_token");
  cleanup.ok("auth_clear_refresh_token");
}

TEST(AuthTokensChild, ReadsBothTokens) {
  if (!child_env("VELMORA_AUTH_CHILD_APP")) GTEST_SKIP() << "runs as a child of TokenSurvivesARestart";
  Program prog(child_env("VELMORA_AUTH_CHILD_APP"), fs::path(child_env("VELMORA_AUTH_CHILD_DIR")));
  EXPECT_EQ(prog.ok("auth_get_access_token"), Json("survivor-access"));
  EXPECT_EQ(prog.ok("auth_get_refresh_token"), Json("survivor-refresh"));
}

// With no Secret Service on the bus the commands answer with the store's error, while a
// legacy token stays readable and the cache still serves what this run stored.
TEST(AuthTokens, WithoutSecretService) {
  TempDir dir;
  int status = run_child("AuthTokensChild.NoSecretService",
                         {{"VELMORA_AUTH_CHILD_NOBUS", "1"},
                          {"VELMORA_AUTH_CHILD_DIR", dir.path.string()},
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path / "no-bus").string()}});
  EXPECT_EQ(status, 0);
}

TEST(AuthTokensChild, NoSecretService) {
  if (!child_env("VELMORA_AUTH_CHILD_NOBUS")) GTEST_SKIP() << "runs as a child of WithoutSecretService";
  fs::path data(child_env("VELMORA_AUTH_CHILD_DIR"));
  Program prog(unique_identifier(), data);

  auto expect_store_error = [](const CommandResult& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("secret store: ")) << r.error();
  };
  expect_store_error(prog.call("auth_get_access_token"));

  write_file(data / "auth_access_token", "legacy-token\n");
  EXPECT_EQ(prog.ok("auth_get_access_token"), Json("legacy-token"));

  // A failed set keeps the legacy file and does not fill the cache.
  expect_store_error(prog.call("auth_set_access_token", {{"token", "new-token"}}));
  EXPECT_TRUE(fs::exists(data / "auth_access_token"));
  EXPECT_EQ(prog.ok("auth_get_access_token"), Json("legacy-token"));

  // Clear empties the cache first, then fails at the store; the legacy file stays.
  auto cache = prog.states.get<AuthTokenState>();
  cache->token = "cached-token";
  EXPECT_EQ(prog.ok("auth_get_access_token"), Json("cached-token"));
  expect_store_error(prog.call("auth_clear_access_token"));
  EXPECT_FALSE(cache->token.has_value());
  EXPECT_TRUE(fs::exists(data / "auth_access_token"));
  expect_store_error(prog.call("auth_set_refresh_token", {{"token", ""}}));
}

// With no session bus at all, no bus is started for the program (under X11 the bus library
// would start one, and a secret service on it whose first store waits on a prompt for a new
// keyring): every command fails at once with the secret store's text; a legacy token still reads.
TEST(AuthTokens, WithoutAnySessionBus) {
  TempDir dir;
  fs::create_directories(dir.path / "runtime");
  int status = run_child("AuthTokensChild.NoSessionBus",
                         {{"VELMORA_AUTH_CHILD_NO_SESSION_BUS", "1"},
                          {"VELMORA_AUTH_CHILD_DIR", dir.path.string()},
                          {"XDG_RUNTIME_DIR", (dir.path / "runtime").string()}},
                         // No display either: were a bus started all the same, it could only be
                         // on another program's X display.
                         {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(status, 0);
}

TEST(AuthTokensChild, NoSessionBus) {
  if (!child_env("VELMORA_AUTH_CHILD_NO_SESSION_BUS")) GTEST_SKIP() << "runs as a child of WithoutAnySessionBus";
  fs::path data(child_env("VELMORA_AUTH_CHILD_DIR"));
  Program prog(unique_identifier(), data);
  for (const char* command : {"auth_get_access_token", "auth_clear_access_token"}) {
    auto r = prog.call(command);
    ASSERT_FALSE(r.has_value()) << command;
    EXPECT_EQ(r.error(), kNoSessionBus) << command;
  }
  auto set = prog.call("auth_set_access_token", {{"token", "new-token"}});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), kNoSessionBus);
  write_file(data / "auth_refresh_token", "legacy-token\n");
  EXPECT_EQ(prog.ok("auth_get_refresh_token"), Json("legacy-token"));
  // A bus address set while the program runs (as a library that started a bus would) is not
  // the session's.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto later = prog.call("auth_get_access_token");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), kNoSessionBus);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The runtime folder's bus socket counts as a session bus: the same calls then go to it.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (data / "runtime" / "bus").string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto r = prog.call("auth_get_access_token");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error(), kNoSessionBus);
    EXPECT_TRUE(r.error().starts_with("secret store: ")) << r.error();
    ::close(fd);
  }
}

namespace {

// A private session bus on which the secret service can be started but never appears: its
// service file runs a program that never takes the name, as a hung or broken keyring would.
struct SilentSecretServiceBus {
  TempDir dir;
  pid_t pid = -1;
  std::string address;

  SilentSecretServiceBus() {
    fs::create_directories(dir.path / "services");
    write_file(dir.path / "services" / "org.freedesktop.secrets.service",
               "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/usr/bin/sleep 20\n");
    const fs::path socket = dir.path / "bus";
    write_file(dir.path / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path=" + socket.string() +
                   "</listen><auth>EXTERNAL</auth><servicedir>" + (dir.path / "services").string() +
                   "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                   "</policy></busconfig>\n");
    std::string exe = "/usr/bin/dbus-daemon", conf = "--config-file=" + (dir.path / "bus.conf").string(),
                nofork = "--nofork";
    std::vector<char*> argv{exe.data(), conf.data(), nofork.data(), nullptr};
    // Its output, and that of the program it starts (which outlives it), go nowhere: a test run
    // would otherwise wait for that program to close them.
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, exe.c_str(), &io, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&io);
    for (int i = 0; i < 500 && pid > 0 && !fs::exists(socket); ++i) ::usleep(10'000);
    address = "unix:path=" + socket.string();
  }
  ~SilentSecretServiceBus() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

// A secret service that never answers fails the token commands with a clear text once the
// answer limit has passed, instead of holding them (and every command queued behind them).
TEST(AuthTokens, SilentSecretServiceFailsInsteadOfHolding) {
  SilentSecretServiceBus bus;
  ASSERT_GT(bus.pid, 0);
  TempDir dir;
  int status = run_child("AuthTokensChild.SilentSecretService",
                         {{"VELMORA_AUTH_CHILD_SILENT", "1"},
                          {"VELMORA_AUTH_CHILD_DIR", dir.path.string()},
                          {"DBUS_SESSION_BUS_ADDRESS", bus.address}});
  EXPECT_EQ(status, 0);
}

TEST(AuthTokensChild, SilentSecretService) {
  if (!child_env("VELMORA_AUTH_CHILD_SILENT")) GTEST_SKIP() << "runs as a child of SilentSecretServiceFailsInsteadOfHolding";
  fs::path data(child_env("VELMORA_AUTH_CHILD_DIR"));
  // The command, with the program's own limit.
  Program prog(unique_identifier(), data);
  auto r = prog.call("auth_get_access_token");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kSecretServiceSilent);

  // A shorter limit for the rest: a legacy token still reads, a set fails and keeps the file.
  write_file(data / "auth_refresh_token", "legacy-token\n");
  AuthRefreshTokenState cache;
  TokenStore store(TokenKind::Refresh, unique_identifier(), data, "Velmora", cache, std::chrono::milliseconds(300));
  EXPECT_EQ(store.get().value(), std::optional<std::string>("legacy-token"));
  auto set = store.set("new-token");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), kSecretServiceSilent);
  EXPECT_EQ(store.clear().error(), kSecretServiceSilent);
  EXPECT_TRUE(fs::exists(data / "auth_refresh_token"));
}
