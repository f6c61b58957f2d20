#pragma once
#include "bridge/bridge.hpp"

namespace velmora::attestation {

// The two attestation commands: verify the Quorvel edge, verify an SEV-SNP report with its VCEK.
void register_commands(bridge::CommandTable& table);

}  // namespace velmora::attestation
