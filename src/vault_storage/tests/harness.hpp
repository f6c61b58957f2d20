#pragma once
// The vault's tests: the shared command harness with a data folder and a folder beside it.
#include "harness/command_harness.hpp"

namespace velmora::vault_test {

using namespace velmora::bridge;
using test::slurp;
using test::spit;
namespace fs = std::filesystem;

struct Harness : test::CommandHarness {
  fs::path root;     // the data folder
  fs::path outside;  // a folder beside it

  explicit Harness(bool configured = true) : CommandHarness("vault", "test.velmora.vault") {
    root = tmp / "data";
    outside = tmp / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    if (configured) use_data_folder(root);
  }
};

}  // namespace velmora::vault_test
