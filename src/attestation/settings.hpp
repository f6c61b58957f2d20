#pragma once
// Where the edge verifier of the program reaches the world: the build's deployment settings,
// the built-in web roots, AMD's and Intel's services and the pinned roots. In the test build
// only, a test network profile (VELMORA_TEST_QUORVEL_PROFILE, a JSON file) may replace them
// with loopback fakes and test roots.
#include <memory>

#include "velmora/quorvel-attest/context.hpp"

namespace velmora::attestation {

struct CommandContext {
  std::shared_ptr<const void> storage;  // owns what `ctx` views
  quorvel_attest::AttestContext ctx;
};

quorvel_attest::Deployment build_deployment();

// Built per call, so that the environment's folders are read when the command runs.
CommandContext command_context();

}  // namespace velmora::attestation
