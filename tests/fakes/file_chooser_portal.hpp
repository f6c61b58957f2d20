/*
 * Lets file chooser code run with no desktop and no user. The portal has a GLib main loop on its
 * own thread; a test reaches it through a prepared answer and a log of calls, both under one
 * mutex. An OpenFile call is logged and given a handle, and a timer on the same loop sends the
 * outcome 20 ms later. The bus must be up before the portal connects and should outlive it. The
 * zenity fake needs no thread: it writes a shell script and exchanges files with it.
 */
#pragma once
// Test fakes for the native file choosers:
//   PrivateSessionBus  - a private dbus-daemon that becomes this process's session bus;
//   FakeFileChooserPortal - org.freedesktop.portal.FileChooser on that bus, speaking the real
//                         interface (OpenFile returns a Request handle, then Response is emitted);
//   FakeZenity         - a `zenity` program first on PATH that records its arguments and prints
//                         a prepared answer.
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

// Starts a private bus (no activatable services) and points DBUS_SESSION_BUS_ADDRESS at it.
class PrivateSessionBus {
 public:
  PrivateSessionBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
  ~PrivateSessionBus() {
    // Waits for the process's shared g_bus_get connection to go away, so code under test should
    // have released its references by now.
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  std::string address() const { return g_test_dbus_get_bus_address(bus_); }

 private:
  GTestDBus* bus_;
};

class FakeFileChooserPortal {
 public:
  // Stays in force until replaced, and a call works on its own copy. refuse_call is looked at
  // first, then leave_bus; response and uris count when neither is set. The defaults mean "chosen"
  // with no URIs.
  struct Answer {
    uint32_t response = 0;           // 0 chosen, 1 cancelled, 2 failed
    std::vector<std::string> uris;   // results["uris"]
    bool refuse_call = false;        // OpenFile answers with a D-Bus error
    bool leave_bus = false;          // the portal disconnects instead of answering
    bool own_request_path = false;   // an older portal: the handle ignores handle_token
  };
  // An empty optional means the caller did not send the option, which is different from sending
  // false.
  struct Seen {
    std::string parent_window;
    std::string title;
    std::optional<bool> multiple;
    std::optional<bool> directory;
    std::string handle_token;
  };

  explicit FakeFileChooserPortal(std::string address) : address_(std::move(address)) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    // Started in the constructor body, when the members declared after thread_ are already
    // initialised. The promise lives on this stack, so the constructor waits for the result before
    // it goes on.
    thread_ = std::thread([this, &ready] { run(ready); });
    if (!started.get()) {
      // The destructor does not run when a constructor throws, and destroying a thread that was
      // not joined would end the program.
      thread_.join();
      throw std::runtime_error("fake portal could not own its name");
    }
  }
  ~FakeFileChooserPortal() {
    // The worker has owned context_ since it made it its thread default, so this callback is
    // queued there and not run here. A quit sent just before the loop starts is therefore not
    // lost.
    g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }

  void answer_with(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // on_method unpacks the arguments with a format string that has to match the types given here.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.portal.FileChooser'>"
      "<method name='OpenFile'><arg type='s' name='parent_window' direction='in'/>"
      "<arg type='s' name='title' direction='in'/><arg type='a{sv}' name='options' direction='in'/>"
      "<arg type='o' name='handle' direction='out'/></method>"
      "<property name='version' type='u' access='read'/>"
      "</interface></node>";

  // Carries one pending answer from on_method to on_answer, which deletes it. The strings are
  // copies because the call's own data is gone when the timer fires.
  struct Emit {
    FakeFileChooserPortal* self;
    std::string destination, path;
    Answer answer;
  };

  void run(std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // Must come before connecting and registering: GDBus delivers calls to the context that is the
    // thread default at that moment. This keeps on_method and on_answer on this one thread.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    // A private connection, not the shared one from g_bus_get, so leave_bus can close it without
    // cutting off the code under test. A failure leaves it null and owned false.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool owned = false;
    if (connection_) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeFileChooserPortal::on_method, &FakeFileChooserPortal::on_get,
                                                  nullptr, {}};
      // The object is registered before the name is requested, so whoever sees the name can
      // already call it.
      g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        // Any other reply code, like a failed call, leaves owned false and makes the constructor
        // throw.
        owned = code == 1;
        g_variant_unref(r);
      }
    }
    ready.set_value(owned);
    if (owned) g_main_loop_run(loop_);
    if (connection_) {
      // Also reached after leave_bus has closed the connection; the error from a second close is
      // ignored.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    // Works off what closing left in the queue, without blocking, before the context is released.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer) {
    // No check of the property name is needed, as version is the only property in the XML.
    return g_variant_new_uint32(3);
  }

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeFileChooserPortal*>(data);
    const gchar* parent = nullptr;
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    // The two strings are borrowed from parameters, while options is a new reference that has to
    // be released. The token found in options is borrowed as well, so it is copied into s before
    // that release.
    g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
    Seen s;
    s.parent_window = parent;
    s.title = title;
    gboolean b;
    if (g_variant_lookup(options, "multiple", "b", &b)) s.multiple = b;
    if (g_variant_lookup(options, "directory", "b", &b)) s.directory = b;
    const gchar* token = nullptr;
    if (g_variant_lookup(options, "handle_token", "&s", &token)) s.handle_token = token;
    g_variant_unref(options);

    Answer answer;
    {
      // The lock covers just the log entry and the copy of the answer. A later answer_with affects
      // later calls, not this one.
      std::lock_guard lock(self->mutex_);
      self->seen_.push_back(s);
      answer = self->answer_;
    }
    // A refused call is already in the log, and no Response follows it.
    if (answer.refuse_call) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "refused");
      return;
    }
    std::string who = sender;
    // Builds the request path a client can work out in advance: sender ":1.42" with token "t1"
    // ends in "request/1_42/t1". With own_request_path or no token the last part is "portal_own",
    // so the client has to use the returned handle.
    std::string escaped = who.substr(1);
    for (char& c : escaped)
      if (c == '.') c = '_';
    std::string path = "/org/freedesktop/portal/desktop/request/" + escaped + "/" +
                       (answer.own_request_path || s.handle_token.empty() ? std::string("portal_own") : s.handle_token);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));

    // Answer a little later, as a dialog would.
    auto* emit = new Emit{self, who, path, answer};
    // The handle has gone out above, so the delay leaves a client time to subscribe to a path it
    // did not expect.
    GSource* later = g_timeout_source_new(20);
    g_source_set_callback(later, &FakeFileChooserPortal::on_answer, emit, nullptr);
    g_source_attach(later, self->context_);
    // The context holds its own reference after the attach.
    g_source_unref(later);
  }

  static gboolean on_answer(gpointer data) {
    auto* emit = static_cast<Emit*>(data);
    auto* self = emit->self;
    if (emit->answer.leave_bus) {
      g_dbus_connection_close_sync(self->connection_, nullptr, nullptr);
    } else {
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      // Without URIs the key is left out altogether instead of holding an empty list.
      if (!emit->answer.uris.empty()) {
        std::vector<const char*> strv;
        for (const auto& u : emit->answer.uris) strv.push_back(u.c_str());
        g_variant_builder_add(&results, "{sv}", "uris",
                              g_variant_new_strv(strv.data(), static_cast<gssize>(strv.size())));
      }
      // Sent to the caller alone, not broadcast to the bus.
      g_dbus_connection_emit_signal(self->connection_, emit->destination.c_str(), emit->path.c_str(),
                                    "org.freedesktop.portal.Request", "Response",
                                    g_variant_new("(ua{sv})", emit->answer.response, &results), nullptr);
      g_dbus_connection_flush_sync(self->connection_, nullptr, nullptr);
    }
    // Returning G_SOURCE_REMOVE makes the timer fire once, so emit is deleted once.
    delete emit;
    return G_SOURCE_REMOVE;
  }

  std::string address_;
  std::thread thread_;
  // These three are set by run before it fulfils ready, which is what lets the destructor use
  // context_ and loop_ from another thread.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  // Guards answer_ and seen_, which the test's thread and the portal's thread share.
  std::mutex mutex_;
  Answer answer_;
  std::vector<Seen> seen_;
};

// A `zenity` script placed first on PATH for the lifetime of the object.
class FakeZenity {
 public:
  explicit FakeZenity(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    // Changes the whole process's environment, so programs started from now on look in dir_ first.
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    // Until a test sets its own answer, a run prints nothing and exits with 1.
    answer("", 1);
  }
  ~FakeZenity() { setenv("PATH", old_path_.c_str(), 1); }

  // What the next run prints on standard output, and its exit status.
  void answer(const std::string& stdout_text, int status) {
    // The text goes through a file and cat, so quotes and line breaks in it need no shell
    // escaping.
    std::ofstream(dir_ / "zenity.out", std::ios::binary) << stdout_text;
    std::ofstream script(dir_ / "zenity");
    // Arguments are written with a NUL after each, which keeps spaces and line breaks inside them
    // intact.
    script << "#!/bin/sh\n"
           << "printf '%s\\0' \"$@\" > '" << (dir_ / "zenity.args").string() << "'\n"
           << "env > '" << (dir_ / "zenity.env").string() << "'\n"
           << "cat '" << (dir_ / "zenity.out").string() << "'\n"
           << "exit " << status << "\n";
    // Closed before use: the text has to be on disk, and Linux refuses to run a file that is open
    // for writing.
    script.close();
    std::filesystem::permissions(dir_ / "zenity", std::filesystem::perms::owner_all);
    // Removing the old records makes last_args report "did not run" until the script is started
    // again.
    std::filesystem::remove(dir_ / "zenity.args");
    std::filesystem::remove(dir_ / "zenity.env");
  }
  // The environment of the last run, one NAME=value a line.
  std::vector<std::string> last_env() const {
    // No file gives an empty list, and a value with a line break in it spreads over several
    // entries.
    std::ifstream in(dir_ / "zenity.env", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The arguments of the last run; std::nullopt when it did not run.
  std::optional<std::vector<std::string>> last_args() const {
    std::ifstream in(dir_ / "zenity.args", std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> args;
    std::string a;
    while (std::getline(in, a, '\0')) args.push_back(a);
    // Empty arguments are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b". The final NUL adds
    // no extra entry.
    return args;
  }

 private:
  std::filesystem::path dir_;
  std::string old_path_;
};

}  // namespace velmora::testing
