#pragma once
// The test network profile: in the test build only, one JSON file named by the environment
// variable VELMORA_TEST_QUORVEL_PROFILE points every outside party of the program at loopback
// fakes (gateway, website, GitHub, AMD's and Intel's services), with a test CA, test AMD and
// Intel roots, the publishing keys of the signed documents and, optionally, a fixed clock. It is
// read anew whenever it changed, so an outside tool can stand up its own world without a rebuild. The
// keys are documented in docs/architecture.md. The release build has no such code: read()
// answers nothing there.
#include <optional>

#include <nlohmann/json.hpp>

namespace velmora::test_profile {

// The profile as JSON, or nothing (release build, variable unset, file unreadable or not an object).
std::optional<nlohmann::json> read();

}  // namespace velmora::test_profile
