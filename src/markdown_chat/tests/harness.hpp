#pragma once
// A throw-away HOME and configuration folder, and the real command table to call.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "bridge/bridge.hpp"
#include "app/command_table.hpp"

namespace velmora::test {

using namespace velmora::bridge;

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

class StoreHarness {
 public:
  StoreHarness() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-store-XXXXXX").string();
    base = fs::path(::mkdtemp(tmpl.data()));
    home = base / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    app.config_dir = base / "config" / "app.velmora.test";
    dispatcher = std::make_unique<Dispatcher>(app::build_command_table(), &app, &states);
  }
  ~StoreHarness() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  CommandResult call(const std::string& name, Json args = Json::object()) {
    std::promise<CommandResult> p;
    auto f = p.get_future();
    bool handled = dispatcher->dispatch({name, std::move(args), nullptr, [&](CommandResult r) { p.set_value(std::move(r)); }});
    EXPECT_TRUE(handled) << name;
    if (!handled) return std::unexpected(std::string("not handled"));
    return f.get();
  }
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  }
  std::string err(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.has_value()) << name << " unexpectedly gave " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }

  fs::path settings_file() const { return *app.config_dir / "chat_storage.json"; }

  // Activates a fresh data folder `<base>/data` and returns it.
  fs::path activate() {
    fs::path root = base / "data";
    fs::create_directories(root);
    ok("desktop_set_chat_root", Json{{"path", root.string()}, {"migrateFrom", nullptr}});
    return root;
  }

  fs::path base, home;
  AppHandle app{"app.velmora.test", "Velmora", "0.28.1", std::nullopt, std::nullopt, std::nullopt};
  StateTable states;
  std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace velmora::test
