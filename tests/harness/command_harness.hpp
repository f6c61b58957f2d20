#pragma once
// Command-level tests: a throw-away folder with HOME, the configuration and data folders of the
// application inside it, the real command table behind a dispatcher, and helpers that call a
// command and wait for its one reply.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/command_table.hpp"
#include "bridge/bridge.hpp"
#include "data_folder/data_folder.hpp"

namespace velmora::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class CommandHarness {
 public:
  // `name` tells the temporary folders of different suites apart; `identifier` is the app's.
  explicit CommandHarness(std::string_view name = "commands", std::string identifier = "app.velmora.test") {
    std::string tmpl = (fs::temp_directory_path() / ("velmora-" + std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    tmp = fs::canonical(tmpl);
    home = tmp / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    app = bridge::AppHandle{std::move(identifier), "Velmora", "0.28.1", tmp / "config", tmp / "share", std::nullopt};
    dispatcher.emplace(app::build_command_table(), &app, &states);
  }
  ~CommandHarness() {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

  // Calls a command and waits for its reply (asynchronous ones reply on a pool thread here).
  bridge::CommandResult call(const std::string& name, bridge::Json args = bridge::Json::object()) {
    std::promise<bridge::CommandResult> p;
    auto f = p.get_future();
    bool handled = dispatcher->dispatch(
        {name, std::move(args), nullptr, [&](bridge::CommandResult r) { p.set_value(std::move(r)); }});
    EXPECT_TRUE(handled) << name;
    if (!handled) return std::unexpected("not handled: " + name);
    return f.get();
  }
  bridge::Json ok(const std::string& name, bridge::Json args = bridge::Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << " " << args.dump() << ": " << (r ? "" : r.error());
    return r.value_or(bridge::Json("<failed>"));
  }
  std::string err(const std::string& name, bridge::Json args = bridge::Json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.has_value()) << name << " " << args.dump() << " gave " << (r ? r->dump() : "");
    return r ? std::string("<succeeded>") : r.error();
  }

  // The data-folder settings file.
  fs::path settings_file() const { return *app.config_dir / "chat_storage.json"; }
  // Names `root` (created here) as the data folder in the settings file, as a stored setting.
  void use_data_folder(const fs::path& root) {
    fs::create_directories(root);
    auto r = data_folder::write_config(app, {root.string()});
    if (!r) throw std::runtime_error(r.error());
  }

  fs::path tmp, home;
  bridge::AppHandle app;
  bridge::StateTable states;
  std::optional<bridge::Dispatcher> dispatcher;
};

}  // namespace velmora::test
