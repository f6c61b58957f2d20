#pragma once
// The chat store's tests: the shared command harness with a data folder activated through the
// command the interface uses.
#include "harness/command_harness.hpp"

namespace velmora::test {

using namespace velmora::bridge;

class StoreHarness : public CommandHarness {
 public:
  StoreHarness() : CommandHarness("store") {}

  // Activates a fresh data folder `<base>/data` and returns it.
  fs::path activate() {
    fs::path root = base / "data";
    fs::create_directories(root);
    ok("desktop_set_chat_root", Json{{"path", root.string()}, {"migrateFrom", nullptr}});
    return root;
  }

  const fs::path& base = tmp;
};

}  // namespace velmora::test
