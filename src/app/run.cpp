#include "app/run.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "app/command_table.hpp"
#include "auth_secure/state.hpp"
#include "page_module.hpp"
#include "platform/embedded_files.hpp"
#include "shell/shell.hpp"
#include "vault_storage/picks.hpp"
#include "vrim_client/state.hpp"

namespace velmora::app {
namespace {

using shell::fail_startup;

struct ContextJob {
  std::expected<shell::AppContext, std::string> result = std::unexpected(std::string("not run"));
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    auto config = config::build_app_config();
    if (!config) {
      job->result = std::unexpected(config.error());
    } else {
      job->result = shell::AppContext{std::move(*config), &platform::embedded_files(), page::embedded_module()};
    }
  } catch (...) {
    job->result = std::unexpected(std::string("panicked"));
  }
  return nullptr;
}

// The application context is built on a thread of its own with an 8 MiB stack; the main
// thread waits for it.
shell::AppContext create_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  ContextJob job;
  pthread_t thread;
  int err = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    fail_startup(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err) + " (os error " +
                 std::to_string(err) + ")");
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.result) fail_startup("the generated application context failed during its creation: " + job.result.error());
  return std::move(*job.result);
}

}  // namespace

int run(int argc, char** argv) {
  shell::Builder builder;
  builder.plugin(shell::Service::Opener)
      .plugin(shell::Service::Process)
      .plugin(shell::Service::Updater)
      .setup([](shell::App& app) -> std::expected<void, std::string> {
        auto seed = vrim_client::load_signing_seed_hex(app.handle());
        auto state = vrim_client::VrimClientState::create(std::move(seed));
        if (!state) return std::unexpected(state.error());
        app.states().manage<vrim_client::VrimClientState>(std::move(*state));
        return {};
      })
      .manage(std::make_shared<auth_secure::AuthTokenState>())
      .manage(std::make_shared<auth_secure::AuthRefreshTokenState>())
      // The page may read back only files that really were dropped on the window.
      .on_dropped_files(vault_storage::grant_dropped_paths)
      // A message, a reply or a change the page sent just before the window closed is stored.
      .before_exit(finish_store_writes)
      .invoke_handler(build_command_table());
  builder.run(create_context(), argc, argv);
}

}  // namespace velmora::app
