/*
 * Adds two commands that check attestation evidence for the page. Each decodes its arguments, runs
 * the blocking check on a runtime task, waits for that task and returns the report as JSON. A task
 * that ends without a result is turned into a failure report, so the page reads one shape in both
 * cases.
 */
#include "lib/commands.hpp"
#include "quorvel_attest/edge_command.hpp"
#include "quorvel_attest/settings.hpp"
#include "quorvel_attest/snp_command.hpp"

namespace velmora {

void register_quorvel_attest_commands(CommandTable& table) {
  // Never fails once its arguments decode: a failed verification is a report with ok false.
  table.add("desktop_verify_quorvel_attestation", CommandMode::Async, [](Call& call) -> CommandResult {
    VELMORA_TRY(endpoint, call.arg<std::optional<std::string>>("endpoint"));
    VELMORA_TRY(prefer, call.arg<std::optional<bool>>("preferVelmoraManifest"));
    // Captures copies, so the task does not depend on this call's locals. A missing
    // preferVelmoraManifest counts as false.
    auto task = call.runtime().spawn_blocking([endpoint, prefer = prefer.value_or(false)] {
      // Kept in a local so that the context outlives the check that uses it.
      auto c = quorvel_attest_cmd::command_context();
      return quorvel_attest_cmd::verify_quorvel_attestation_blocking(c.ctx, endpoint, prefer);
    });
    auto done = task.get();
    auto report = done ? std::move(*done)
                       : quorvel_attest_cmd::QuorvelAttestResult::failure(
                             quorvel_attest_cmd::build_deployment().default_edge, "verify task join: " + done.error());
    return report.to_json();
  });

  // Never fails once its arguments decode: a failed check is a report with ok false.
  table.add("desktop_verify_snp_with_collateral", CommandMode::Async, [](Call& call) -> CommandResult {
    VELMORA_TRY(quote, call.arg<std::string>("quoteB64"));
    VELMORA_TRY(vcek, call.arg<std::string>("vcekDerB64"));
    VELMORA_TRY(reject_debug, call.arg<std::optional<bool>>("rejectDebug"));
    // A missing rejectDebug counts as true; a caller must pass false explicitly to turn it off.
    auto task = call.runtime().spawn_blocking([quote, vcek, reject = reject_debug.value_or(true)] {
      return quorvel_attest_cmd::verify_snp_with_collateral_blocking(quote, vcek, reject);
    });
    auto done = task.get();
    auto report = done ? std::move(*done)
                       : quorvel_attest_cmd::DesktopSnpCollateralResult::failure("verify task join: " + done.error());
    return report.to_json();
  });
}

}  // namespace velmora
