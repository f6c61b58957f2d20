// The native choosers against a fake FileChooser portal on a private session bus, and a fake
// zenity on PATH for the fallback.
#include <gtest/gtest.h>

#include <unistd.h>

#include "fakes/file_chooser_portal.hpp"
#include "platform/file_chooser.hpp"
#include "velmora/core/web_process_env.hpp"

using namespace velmora;
using namespace velmora::platform;
using velmora::testing::FakeFileChooserPortal;
using velmora::testing::FakeZenity;
using velmora::testing::PrivateSessionBus;
namespace fs = std::filesystem;

namespace {

// A fresh directory for one test, removed with its contents when the test ends.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-chooser-XXXXXX").string();
    // mkdtemp writes the final name over the X's in the buffer it is given, so it needs a writable
    // string.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    fs::remove_all(path, ec);
  }
};

// The order of the members matters: zenity is built from tmp.path, so tmp comes first, and
// destruction in reverse removes the directory last. Tests declare their portal after this, since
// it needs the address of the bus.
struct Desktop {
  TempDir tmp;
  PrivateSessionBus bus;
  FakeZenity zenity{tmp.path / "bin"};
};

// The empty parent window lets the handle given to set_parent_window take effect.
file_chooser::Options files_options() { return {"Choose documents to attach", true, ""}; }
file_chooser::Options folder_options() { return {"Choose folder for Velmora data", false, ""}; }

}  // namespace

TEST(FileChooser, PortalReturnsTheChosenLocalFiles) {
  Desktop d;
  FakeFileChooserPortal portal(d.bus.address());
  // Three URIs go in and two paths come out: escapes are decoded, and the https one is dropped
  // because it names no local file.
  portal.answer_with({.uris = {"file:///tmp/a%20b.pdf", "file:///tmp/%C3%A9t%C3%A9.txt", "https://example.test/x"}});
  file_chooser::set_parent_window("x11:1a2b");

  auto picked = file_chooser::pick_files(files_options());
  ASSERT_TRUE(picked.has_value()) << picked.error();
  EXPECT_EQ(*picked, (std::vector<fs::path>{"/tmp/a b.pdf", "/tmp/été.txt"}));

  auto seen = portal.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].title, "Choose documents to attach");
  EXPECT_EQ(seen[0].parent_window, "x11:1a2b");
  EXPECT_EQ(seen[0].multiple, true);
  // For a file pick the directory option must be left out altogether, not sent as false.
  EXPECT_FALSE(seen[0].directory.has_value());
  EXPECT_FALSE(seen[0].handle_token.empty());
  EXPECT_FALSE(d.zenity.last_args()) << "zenity must not run when the portal answers";

  // An explicit parent handle wins; a folder pick asks for one directory.
  portal.answer_with({.uris = {"file:///home/user/Velmora%20data"}});
  // Asks for several folders on purpose: pick_folder returns one path, so the portal must still
  // see multiple as false.
  auto folder = file_chooser::pick_folder({"Choose folder for Velmora data", true, "wayland:abc"});
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, fs::path("/home/user/Velmora data"));
  seen = portal.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].parent_window, "wayland:abc");
  EXPECT_EQ(seen[1].directory, true);
  EXPECT_EQ(seen[1].multiple, false);
  // The token names the request object that carries the reply, so each dialog needs its own.
  EXPECT_NE(seen[1].handle_token, seen[0].handle_token);
  // The handle is shared by the whole process; clearing it keeps it out of later tests.
  file_chooser::set_parent_window("");
}

// A cancel is a success with an empty result, while another response code is an error. A portal
// that leaves the bus will send no response, so the wait has to end by noticing the departure.
TEST(FileChooser, PortalCancelFailureAndDeparture) {
  Desktop d;
  struct Case {
    const char* name;
    FakeFileChooserPortal::Answer answer;
    bool cancelled;  // else a failure
  };
  const Case cases[] = {
      {"cancelled", {.response = 1}, true},
      {"failed", {.response = 2}, false},
      {"left the bus", {.leave_bus = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileChooserPortal portal(d.bus.address());
    portal.answer_with(c.answer);
    auto files = file_chooser::pick_files(files_options());
    if (c.cancelled) {
      ASSERT_TRUE(files.has_value()) << files.error();
      EXPECT_TRUE(files->empty());
      portal.answer_with(c.answer);
      auto folder = file_chooser::pick_folder(folder_options());
      ASSERT_TRUE(folder.has_value()) << folder.error();
      EXPECT_FALSE(folder->has_value());
    } else {
      EXPECT_FALSE(files.has_value());
    }
    EXPECT_FALSE(d.zenity.last_args()) << "a portal that answered is not replaced by zenity";
  }
}

// This portal replies on a request path of its own instead of the one built from the caller's
// token, so the chooser has to follow the path the call returns.
TEST(FileChooser, OlderPortalWithItsOwnRequestPath) {
  Desktop d;
  FakeFileChooserPortal portal(d.bus.address());
  portal.answer_with({.uris = {"file:///srv/x.csv"}, .own_request_path = true});
  auto picked = file_chooser::pick_files(files_options());
  ASSERT_TRUE(picked.has_value()) << picked.error();
  EXPECT_EQ(*picked, std::vector<fs::path>{"/srv/x.csv"});
}

// Each row sets what zenity prints and its exit status. Status 0 gives paths and 1 means
// cancelled, which is an empty result; 5 and 139 are failures. The arguments are compared in each
// row, which also proves that zenity was run.
TEST(FileChooser, ZenityWhenNoPortalAnswers) {
  Desktop d;
  struct Case {
    const char* name;
    bool folder;
    bool portal_refuses;  // a portal that refuses the call, else none on the bus
    std::string out;
    int status;
    std::vector<std::string> args;
    // The bool in the error place carries nothing: only whether there is a value is compared, not
    // the error text.
    std::expected<std::vector<fs::path>, bool> result;  // unexpected: a failure
  };
  // With a newline as separator, the output is split by line, so a name with spaces such as `two
  // words.txt` stays whole.
  const std::vector<std::string> files_args{"--file-selection", "--title=Choose documents to attach", "--multiple",
                                            "--separator=\n"};
  // A folder pick yields one path and needs no separator. Only the final newline is removed:
  // `/home/u/with\nnewline\n` keeps the newline inside its name.
  const std::vector<std::string> folder_args{"--file-selection", "--title=Choose folder for Velmora data",
                                             "--directory"};
  const Case cases[] = {
      {"two files", false, false, "/a/one.pdf\n/b/two words.txt\n", 0, files_args,
       std::vector<fs::path>{"/a/one.pdf", "/b/two words.txt"}},
      {"portal refuses", false, true, "/a/one.pdf\n", 0, files_args, std::vector<fs::path>{"/a/one.pdf"}},
      {"folder", true, false, "/home/u/with\nnewline\n", 0, folder_args,
       std::vector<fs::path>{"/home/u/with\nnewline"}},
      {"cancelled", false, false, "", 1, files_args, std::vector<fs::path>{}},
      {"folder cancelled", true, false, "", 1, folder_args, std::vector<fs::path>{}},
      {"zenity failed", false, false, "", 5, files_args, std::unexpected(true)},
      {"killed", true, false, "", 139, folder_args, std::unexpected(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty unless the row wants a refusing portal, and leaves the bus at the end of the
    // pass.
    std::optional<FakeFileChooserPortal> portal;
    if (c.portal_refuses) {
      portal.emplace(d.bus.address());
      portal->answer_with({.refuse_call = true});
    }
    d.zenity.answer(c.out, c.status);
    std::expected<std::vector<fs::path>, std::string> got;
    if (c.folder) {
      auto f = file_chooser::pick_folder(folder_options());
      // Brings the folder result into the shape of a file pick: cancelled becomes an empty list, a
      // folder a list of one.
      if (!f) got = std::unexpected(f.error());
      else got = *f ? std::vector<fs::path>{**f} : std::vector<fs::path>{};
    } else {
      got = file_chooser::pick_files(files_options());
    }
    EXPECT_EQ(got.has_value(), c.result.has_value()) << (got ? "" : got.error());
    if (got && c.result) {
      EXPECT_EQ(*got, *c.result);
    }
    EXPECT_EQ(d.zenity.last_args(), c.args);
  }
}

// The chooser is another program: it gets the user's environment, not the settings the program
// put there for its web process alone.
TEST(FileChooser, ZenityIsNotGivenTheWebProcessSettings) {
  Desktop d;
  ::unsetenv("VELMORA_TEST_WEB_PROCESS_ONLY");
  const core::EnvSetting only[] = {{"VELMORA_TEST_WEB_PROCESS_ONLY", "1"}};
  core::set_web_process_env(only);
  ::setenv("VELMORA_TEST_CHOOSER_SEES", "yes", 1);
  d.zenity.answer("/a/one.pdf\n", 0);
  auto picked = file_chooser::pick_files(files_options());
  ASSERT_TRUE(picked.has_value()) << picked.error();
  const auto env = d.zenity.last_env();
  // The `=` in the prefixes passed here keeps a longer variable name from matching.
  auto has = [&](std::string_view prefix) {
    for (const auto& e : env)
      if (e.starts_with(prefix)) return true;
    return false;
  };
  EXPECT_TRUE(has("VELMORA_TEST_CHOOSER_SEES=yes"));
  EXPECT_FALSE(has("VELMORA_TEST_WEB_PROCESS_ONLY="));
  // Still set in this process, so the setting was withheld from zenity alone and not simply lost.
  EXPECT_STREQ(std::getenv("VELMORA_TEST_WEB_PROCESS_ONLY"), "1");
  ::unsetenv("VELMORA_TEST_CHOOSER_SEES");
}

TEST(FileChooser, NoChooserAtAllIsAFailure) {
  TempDir tmp;
  PrivateSessionBus bus;
  const char* old = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  // The directory is empty, so no zenity can be found, and the private bus has no portal.
  setenv("PATH", tmp.path.c_str(), 1);
  auto files = file_chooser::pick_files(files_options());
  auto folder = file_chooser::pick_folder(folder_options());
  // Restored before the assertions: a failed ASSERT returns from the test at once and would leave
  // PATH changed for later tests.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(files.has_value());
  EXPECT_TRUE(files.error().starts_with("no file chooser available")) << files.error();
  EXPECT_FALSE(folder.has_value());
}

// While the dialog is open nothing queued on the application's main context may run (page
// requests wait until the dialog closes).
TEST(FileChooser, WaitingDoesNotRunTheApplicationLoop) {
  Desktop d;
  FakeFileChooserPortal portal(d.bus.address());
  portal.answer_with({.uris = {"file:///x"}});
  bool ran = false;
  g_idle_add(+[](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &ran);
  ASSERT_TRUE(file_chooser::pick_files(files_options()).has_value());
  EXPECT_FALSE(ran);
  // Runs what is pending, which proves the idle callback had been queued all along. It also has to
  // run before `ran` goes out of scope, as the callback writes to it.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(ran);
}
