#include "lib/commands.hpp"
#include "lib/stand_in.hpp"
#include "quorvel_attest/snp_command.hpp"

namespace velmora {

void register_quorvel_attest_commands(CommandTable& table) {
  add_stand_in(table, "desktop_verify_quorvel_attestation", CommandMode::Async);

  // Never fails once its arguments decode: a failed check is a report with ok false.
  table.add("desktop_verify_snp_with_collateral", CommandMode::Async, [](Call& call) -> CommandResult {
    VELMORA_TRY(quote, call.arg<std::string>("quoteB64"));
    VELMORA_TRY(vcek, call.arg<std::string>("vcekDerB64"));
    VELMORA_TRY(reject_debug, call.arg<std::optional<bool>>("rejectDebug"));
    auto task = call.runtime().spawn_blocking([quote, vcek, reject = reject_debug.value_or(true)] {
      return quorvel_attest_cmd::verify_snp_with_collateral_blocking(quote, vcek, reject);
    });
    auto done = task.get();
    auto report = done ? std::move(*done)
                       : quorvel_attest_cmd::DesktopSnpCollateralResult::failure("verify task join: " + done.error());
    return Json::parse(report.to_json().dump());
  });
}

}  // namespace velmora
