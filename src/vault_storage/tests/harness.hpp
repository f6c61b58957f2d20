#pragma once
// A data folder in a temporary home, the settings file naming it, and the command table.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "bridge/bridge.hpp"
#include "app/command_table.hpp"
#include "data_folder/data_folder.hpp"

namespace velmora::vault_test {

using namespace velmora::bridge;

namespace fs = std::filesystem;

inline void spit(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Harness {
  fs::path tmp;
  fs::path root;     // the data folder
  fs::path outside;  // a folder beside it
  AppHandle app;
  StateTable states;
  std::optional<Dispatcher> dispatcher;

  explicit Harness(bool configured = true) {
    std::string tmpl = (fs::temp_directory_path() / "velmora-vault-XXXXXX").string();
    tmp = fs::canonical(::mkdtemp(tmpl.data()));
    root = tmp / "data";
    outside = tmp / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    app = AppHandle{"test.velmora.vault", "Velmora", "0.28.1", tmp / "config", tmp / "share", std::nullopt};
    dispatcher.emplace(app::build_command_table(), &app, &states);
    if (configured) {
      auto r = data_folder::write_config(app, {root.string()});
      if (!r) throw std::runtime_error(r.error());
    }
  }
  ~Harness() {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }

  CommandResult call(const std::string& name, Json args = Json::object()) {
    std::promise<CommandResult> p;
    auto f = p.get_future();
    bool handled =
        dispatcher->dispatch({name, std::move(args), nullptr, [&](CommandResult r) { p.set_value(std::move(r)); }});
    if (!handled) return std::unexpected("not handled: " + name);
    return f.get();
  }
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << " " << args.dump() << ": " << (r ? "" : r.error());
    return r.value_or(Json("<failed>"));
  }
  std::string err(const std::string& name, Json args = Json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.has_value()) << name << " " << args.dump() << " gave " << (r ? r->dump() : "");
    return r ? std::string("<succeeded>") : r.error();
  }
};

}  // namespace velmora::vault_test
