#include "lib/stand_in.hpp"
#include "lib/commands.hpp"

namespace velmora {

void register_quorvel_attest_commands(CommandTable& table) {
  for (const char* n : {"desktop_verify_quorvel_attestation", "desktop_verify_snp_with_collateral"})
    add_stand_in(table, n, CommandMode::Async);
}

}  // namespace velmora
