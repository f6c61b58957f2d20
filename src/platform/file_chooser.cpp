/*
 * Shows the desktop's file or folder dialog and waits for the user's choice. Both public pickers
 * go through one function, which asks the desktop portal over D-Bus and starts zenity only when
 * the portal gave no usable reply to the call. The portal exchange has two steps, a method call
 * that returns a request handle and a later signal with the answer, and both are awaited in a
 * private main context. Callbacks and the waiting function share one reference-counted state. The
 * window handle used as the dialog's parent is kept for the whole process, without a lock.
 */
#include "platform/file_chooser.hpp"

#include <gio/gio.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "velmora/core/web_process_env.hpp"

namespace velmora::platform::file_chooser {
namespace {

namespace fs = std::filesystem;

// A function-local static, built on first use, so it can be set from other files' start-up code
// without depending on initialisation order.
std::string& parent_handle() {
  static std::string handle;
  return handle;
}

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

// Response codes of a portal request.
constexpr guint32 kResponseSuccess = 0;
constexpr guint32 kResponseCancelled = 1;

// What both dialogs need to know. `directory` and `multiple` are never set together; choose() sees
// to that.
struct Request {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string parent_window;
};

// Takes over the error and frees it, so the caller must not use the pointer afterwards. Null is
// accepted and gives a general text.
std::string take_error(GError* error) {
  std::string text = (error && error->message) ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

// Outcome of asking the portal: std::nullopt when no portal answered (the caller falls back
// to zenity); otherwise the chosen paths (empty when cancelled) or the portal's failure.
using PortalOutcome = std::optional<std::expected<std::vector<fs::path>, std::string>>;

// What the callbacks of one portal request share with the waiting caller. Callbacks hold a
// reference of their own, so a late callback never touches freed memory.
struct Pending {
  GMainLoop* loop = nullptr;
  // The OpenFile call.
  bool call_done = false;
  // After the call ends, exactly one of reply and error is set.
  GVariant* call_reply = nullptr;
  GError* call_error = nullptr;
  // The Response signal, or the portal leaving the bus.
  bool responded = false;
  // Starts as neither success nor cancelled, so a code that was never filled in could not pass for
  // either.
  guint32 response = 2;
  GVariant* results = nullptr;
  bool portal_gone = false;

  // Runs when the last reference goes, which may be a callback's and not the waiting caller's.
  ~Pending() {
    if (call_reply) g_variant_unref(call_reply);
    if (call_error) g_error_free(call_error);
    if (results) g_variant_unref(results);
    if (loop) g_main_loop_unref(loop);
  }
};
using PendingRef = std::shared_ptr<Pending>;

// Wraps a reference on the heap so it can travel through a plain C pointer. Each hold() needs
// exactly one release(): subscriptions and the name watch get release() as their destroy function,
// while the method call has none and on_call_done() releases for itself.
gpointer hold(const PendingRef& p) { return new PendingRef(p); }
void release(gpointer data) { delete static_cast<PendingRef*>(data); }
Pending& from(gpointer data) { return **static_cast<PendingRef*>(data); }

void on_call_done(GObject* source, GAsyncResult* result, gpointer data) {
  Pending& p = from(data);
  p.call_reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p.call_error);
  p.call_done = true;
  g_main_loop_quit(p.loop);
  // Has to stay last: `p` is reached through this reference and may be destroyed with it.
  release(data);
}

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  Pending& p = from(data);
  // Takes the first well-formed answer only. A second one would overwrite `results` and leak the
  // first, and reading a different type with the format below would be an error.
  if (p.responded || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  p.responded = true;
  // The "@a{sv}" part hands over a new reference to the dictionary, which ~Pending() drops.
  g_variant_get(parameters, "(u@a{sv})", &p.response, &p.results);
  g_main_loop_quit(p.loop);
}

// GLib also calls this when the name has no owner at the moment the watch starts, so a portal that
// left earlier is noticed too.
void on_portal_vanished(GDBusConnection*, const gchar*, gpointer data) {
  Pending& p = from(data);
  p.portal_gone = true;
  g_main_loop_quit(p.loop);
}

// The object path of the Request the portal creates for our handle token.
std::string request_path(GDBusConnection* connection, const std::string& token) {
  // The unique name is turned into a valid path element: ":1.42" with the token "velmora7_0" gives
  // "/org/freedesktop/portal/desktop/request/1_42/velmora7_0".
  std::string sender = g_dbus_connection_get_unique_name(connection);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// The counter keeps tokens distinct within the process. Only letters, digits and underscores are
// used, since the token becomes an element of an object path.
std::string new_handle_token() {
  static std::atomic<unsigned> counter{0};
  return "velmora" + std::to_string(g_random_int()) + "_" + std::to_string(counter++);
}

// A missing list, or one of the wrong type, gives no paths, which callers treat like a cancelled
// dialog. URIs that are not local files are skipped.
std::vector<fs::path> paths_from_results(GVariant* results) {
  std::vector<fs::path> paths;
  if (!results) return paths;
  g_autoptr(GVariant) uris = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE_STRING_ARRAY);
  if (!uris) return paths;
  gsize n = 0;
  // The array is ours to free but its strings still belong to `uris`, so freeing just the array is
  // right.
  g_autofree const gchar** list = g_variant_get_strv(uris, &n);
  for (gsize i = 0; i < n; ++i) {
    // Only local files can be opened; the portal hands out file:// URIs (document-portal
    // paths included).
    g_autofree gchar* filename = g_filename_from_uri(list[i], nullptr, nullptr);
    if (filename) paths.emplace_back(filename);
  }
  return paths;
}

// Runs `loop` on the private context until `done` holds.
template <class Pred>
void run_until(Pending& p, Pred done) {
  while (!done()) g_main_loop_run(p.loop);
}

// Blocks until the user answers or the portal goes away. Each early exit before the request is
// accepted leaves `outcome` empty, which sends the caller to zenity.
PortalOutcome ask_portal(const Request& req) {
  // A private context: waiting for the dialog must not dispatch anything queued on the
  // application's main context (page requests wait until the dialog closes).
  GMainContext* context = g_main_context_new();
  // GLib delivers call results, signals and name changes to the context that is the thread's
  // default when they are requested, so this must come before all of them.
  g_main_context_push_thread_default(context);
  auto pending = std::make_shared<Pending>();
  pending->loop = g_main_loop_new(context, FALSE);

  PortalOutcome outcome;
  GDBusConnection* connection = nullptr;
  guint subscription = 0;
  guint watch = 0;
  // Runs once; the loop form lets each `break` reach the shared clean-up below.
  do {
    GError* error = nullptr;
    g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
      g_clear_error(&error);
      break;  // no session bus: no portal
    }
    // A private connection rather than the shared session one, so it can be closed at the end. The
    // message bus flag registers it with the bus, which gives it the unique name request_path()
    // reads.
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
      g_clear_error(&error);
      break;
    }

    const std::string token = new_handle_token();
    std::string path = request_path(connection, token);
    // Subscribed before the call, so a quick answer cannot be missed.
    subscription = g_dbus_connection_signal_subscribe(connection, kPortalName, kRequest, "Response", path.c_str(),
                                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, hold(pending),
                                                      release);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(req.multiple));
    if (req.directory) g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    // The call takes over the contents of `options`, so the builder needs no clearing. Its reply
    // carries just the request's handle; the user's choice comes later in the signal.
    g_dbus_connection_call(connection, kPortalName, kPortalPath, kFileChooser, "OpenFile",
                           g_variant_new("(ssa{sv})", req.parent_window.c_str(), req.title.c_str(), &options),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_call_done,
                           hold(pending));
    // The answer may arrive before the call's own reply and stop the loop early. The condition
    // then starts the loop again, and the second wait below returns at once because `responded` is
    // already set.
    run_until(*pending, [&] { return pending->call_done; });
    if (!pending->call_reply) break;  // no portal, or it refused the call: fall back

    const gchar* handle = nullptr;
    // The handle is borrowed from the reply, which `pending` keeps alive.
    g_variant_get(pending->call_reply, "(&o)", &handle);
    if (handle && path != handle) {
      // An older portal chose its own request path.
      g_dbus_connection_signal_unsubscribe(connection, subscription);
      path = handle;
      subscription = g_dbus_connection_signal_subscribe(connection, kPortalName, kRequest, "Response",
                                                        path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        on_response, hold(pending), release);
    }
    // A portal that leaves the bus will never answer.
    watch = g_bus_watch_name_on_connection(connection, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                           on_portal_vanished, hold(pending), release);
    // Has no time limit, since the user may leave the dialog open for as long as they like.
    run_until(*pending, [&] { return pending->responded || pending->portal_gone; });

    // Looks at the answer first, so a portal that answers and then leaves the bus still counts as
    // having answered.
    if (!pending->responded)
      outcome = std::unexpected(std::string("the file chooser portal went away"));
    else if (pending->response == kResponseSuccess)
      outcome = paths_from_results(pending->results);
    else if (pending->response == kResponseCancelled)
      outcome = std::vector<fs::path>{};
    else
      outcome = std::unexpected(std::string("the file chooser portal failed"));
  } while (false);

  // The watch and the subscription end before the connection closes, and the context is drained
  // after that, so their release() calls can still run. An id of 0 means it was never set up.
  if (watch) g_bus_unwatch_name(watch);
  if (connection) {
    if (subscription) g_dbus_connection_signal_unsubscribe(connection, subscription);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  // Let queued callbacks and their clean-ups run before the context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  // The outcome holds its own copies of the paths, so the portal's results can go here.
  pending.reset();
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return outcome;
}

// The zenity program's file selection; its exit status 1 means cancelled.
std::expected<std::vector<fs::path>, std::string> ask_zenity(const Request& req) {
  // The arguments reach the program without a shell, so the title needs no quoting.
  std::vector<std::string> args{"zenity", "--file-selection", "--title=" + req.title};
  if (req.directory) args.emplace_back("--directory");
  if (req.multiple) {
    args.emplace_back("--multiple");
    // Must match the character the output is split at below.
    args.emplace_back("--separator=\n");
  }
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change until the program has
  // run. The list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto env = core::launched_program_env();
  auto envp = core::env_pointers(env);

  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // Blocks this thread until zenity exits, without running a main loop. A false result, for
  // instance when the program is not installed, is reported with GLib's reason.
  if (!g_spawn_sync(nullptr, argv.data(), envp.data(),
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                    &out, nullptr, &status, &error))
    return std::unexpected("no file chooser available: " + take_error(error));
  std::string output = out ? out : "";
  g_free(out);
  if (!WIFEXITED(status)) return std::unexpected(std::string("the zenity file chooser failed"));
  if (WEXITSTATUS(status) == 1) return std::vector<fs::path>{};
  if (WEXITSTATUS(status) != 0) return std::unexpected(std::string("the zenity file chooser failed"));

  // Removes the line end zenity prints after its output, which would otherwise become part of the
  // last path.
  if (!output.empty() && output.back() == '\n') output.pop_back();
  std::vector<fs::path> paths;
  if (output.empty()) return paths;
  // A single choice is taken whole, without splitting.
  if (!req.multiple) {
    paths.emplace_back(output);
    return paths;
  }
  size_t start = 0;
  for (;;) {
    // For "/a\n/b" the first separator is at 2, giving "/a"; the next search starts at 3, finds
    // none, takes "/b" up to the end and stops.
    size_t end = output.find('\n', start);
    std::string_view piece(output.data() + start, (end == std::string::npos ? output.size() : end) - start);
    if (!piece.empty()) paths.emplace_back(std::string(piece));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return paths;
}

// A folder dialog ignores `options.multiple`. The process-wide parent window stands in when the
// options name none.
std::expected<std::vector<fs::path>, std::string> choose(const Options& options, bool directory) {
  Request req;
  req.directory = directory;
  req.multiple = !directory && options.multiple;
  req.title = options.title;
  req.parent_window = options.parent_window.empty() ? parent_window() : options.parent_window;
  // A cancelled dialog or a portal failure after the request was accepted is final here, so the
  // user does not get a second dialog.
  if (auto answered = ask_portal(req)) return std::move(*answered);
  return ask_zenity(req);
}

}  // namespace

void set_parent_window(std::string handle) { parent_handle() = std::move(handle); }
// Returns a reference to the stored string itself, so a later set_parent_window() changes what the
// holder sees.
const std::string& parent_window() { return parent_handle(); }

// Has three results: an error, an empty optional when the user cancelled, or the one chosen
// folder.
std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const Options& options) {
  auto chosen = choose(options, true);
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->empty()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>{std::move(chosen->front())};
}

// A cancelled dialog gives an empty list, not an error.
std::expected<std::vector<std::filesystem::path>, std::string> pick_files(const Options& options) {
  return choose(options, false);
}

}  // namespace velmora::platform::file_chooser
