// The builder: what the composition root hands the shell, and the run of the program.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell/shell_internal.hpp"
#include "velmora/core/web_process_env.hpp"

namespace velmora::shell {

using namespace bridge;

Builder::Builder() : states_(std::make_shared<StateTable>()) {}

Builder& Builder::plugin(Service service) {
  services_.push_back(service);
  return *this;
}

Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}

Builder& Builder::invoke_handler(CommandTable table) {
  commands_ = std::move(table);
  return *this;
}

Builder& Builder::on_dropped_files(std::function<void(const std::vector<std::string>&)> hook) {
  dropped_files_ = std::move(hook);
  return *this;
}

Builder& Builder::before_exit(std::function<void()> hook) {
  before_exit_ = std::move(hook);
  return *this;
}

void Builder::fatal_duplicate_state(const char* type) {
  fail_startup(std::string("state for type '") + type + "' is already being managed");
}

void fail_startup(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

namespace {

class RunningApp : public App {
 public:
  explicit RunningApp(ShellState& s) : s_(s) {}
  const AppHandle& handle() const override { return s_.handle; }
  StateTable& states() override { return *s_.states; }

 private:
  ShellState& s_;
};

struct ReadyArgs {
  ShellState* shell;
  SetupFn setup;
  bool automation;
};

gboolean on_loop_ready(gpointer data) {
  std::unique_ptr<ReadyArgs> args(static_cast<ReadyArgs*>(data));
  auto& s = *args->shell;
  watch_appearance();
  if (auto r = create_main_window(s, args->automation); !r) fail_startup("Failed to setup app: " + r.error());
  if (args->setup) {
    RunningApp app(s);
    if (auto r = args->setup(app); !r)
      fail_startup("Failed to setup app: error encountered during setup hook: " + r.error());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void Builder::run(AppContext context, int argc, char** argv) {
  // The program's file as it is now: after a self-update has put a new file at this path,
  // /proc/self/exe still names the old, removed one, and a restart must start the new.
  char exe_buf[4096];
  const ssize_t exe_len = readlink("/proc/self/exe", exe_buf, sizeof exe_buf - 1);
  const std::string program = exe_len > 0 ? std::string(exe_buf, static_cast<size_t>(exe_len)) : "/proc/self/exe";
  bool automation = false;
#ifdef VELMORA_TEST_HOOKS
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = true;
#endif
  auto* s = new ShellState();
  s->config = std::move(context.config);
  s->files = context.files;
  s->page_module = context.page_module;
  s->states = states_;
  s->handle = AppHandle::from_environment(s->config.identifier, s->config.product_name, s->config.version);
  s->services = services_;
  s->dropped_files = dropped_files_;
#ifdef VELMORA_TEST_HOOKS
  s->test_build = true;
#endif
  s->command_table_view = std::make_unique<CommandTable>(commands_);
  s->dispatcher = std::make_unique<Dispatcher>(std::move(commands_), &s->handle, s->states.get());

  int gargc = 1;
  char* gargv0[] = {argv && argc > 0 ? argv[0] : const_cast<char*>("velmora"), nullptr};
  char** gargv = gargv0;
  g_set_prgname("velmora");
  g_set_application_name(s->config.product_name.c_str());
  if (!gtk_init_check(&gargc, &gargv)) fail_startup("error while running Velmora: failed to initialise GTK (no display)");
  Runtime::global().set_main_poster(post_main);

  g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, new ReadyArgs{s, setup_, automation}, nullptr);
  gtk_main();
  if (before_exit_) {
    // Hidden at once: nothing is drawn once the loop has ended.
    if (s->window) gtk_widget_hide(GTK_WIDGET(s->window));
    gdk_display_flush(gdk_display_get_default());
    before_exit_();
  }

  // The window closed: restart when asked, else end normally.
  if (s->restart_requested) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    // Started as the user started it: the new program sets its web process's settings again.
    auto env = core::launched_program_env();
    execve(program.c_str(), args.data(), core::env_pointers(env).data());
    fail_startup("error while running Velmora: restart failed");
  }
  std::fflush(nullptr);
  std::_Exit(s->exit_code);
}

}  // namespace velmora::shell
