#pragma once
// Our web-view shell: one main window with a web view serving the embedded interface from a
// custom scheme, the command transport, per-call channels, window events, the built-in command
// groups the configuration allows, and the process service (restart, exit).
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "platform/embedded_files.hpp"
#include "velmora/config.hpp"

namespace velmora::shell {

// What the shell is started with: the configuration record, the embedded files and the page
// extension.
struct AppContext {
  config::AppConfig config;
  const platform::EmbeddedFileTable* files = nullptr;
  // The web-process extension's module the program carries (page_module.cpp writes it out).
  std::span<const unsigned char> page_module;
};

class App;
using SetupFn = std::function<std::expected<void, std::string>(App&)>;

// The running application as the setup step sees it.
class App {
 public:
  virtual ~App() = default;
  virtual const bridge::AppHandle& handle() const = 0;
  virtual bridge::StateTable& states() = 0;
};

// Built-in services, registered by role.
enum class Service { Opener, Process, Updater };

class Builder {
 public:
  Builder();
  Builder& plugin(Service service);
  Builder& setup(SetupFn fn);
  // Places a state object; a second object of one type stops the program.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    if (!states_->manage<T>(std::move(value))) fatal_duplicate_state(typeid(T).name());
    return *this;
  }
  Builder& invoke_handler(bridge::CommandTable table);
  // Called with the local paths of every drop on the main window, exactly as the page is told
  // of them, before the page hears of the drop.
  Builder& on_dropped_files(std::function<void(const std::vector<std::string>&)> hook);
  // Called once the main loop has ended (the window closed, an exit or a restart was asked for),
  // with the window hidden, before the process ends or starts again.
  Builder& before_exit(std::function<void()> hook);
  // Builds and runs the application; never returns. `args` are the process arguments
  // (only the test build reads any).
  [[noreturn]] void run(AppContext context, int argc, char** argv);

 private:
  [[noreturn]] static void fatal_duplicate_state(const char* type);
  std::vector<Service> services_;
  SetupFn setup_;
  std::shared_ptr<bridge::StateTable> states_;
  bridge::CommandTable commands_;
  std::function<void(const std::vector<std::string>&)> dropped_files_;
  std::function<void()> before_exit_;
};

// Exits with status 101 after printing `message` on standard error.
[[noreturn]] void fail_startup(const std::string& message);

}  // namespace velmora::shell
