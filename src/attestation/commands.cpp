#include "attestation/commands.hpp"
#include "attestation/edge_command.hpp"
#include "attestation/settings.hpp"
#include "attestation/snp_command.hpp"
#include "test_profile/test_profile.hpp"

namespace velmora::attestation {

using namespace bridge;

void register_commands(CommandTable& table) {
  // Never fails once its arguments decode: a failed verification is a report with ok false.
  table.add("desktop_verify_quorvel_attestation", CommandMode::Async, [](Call& call) -> CommandResult {
    VELMORA_TRY(endpoint, call.arg<std::optional<std::string>>("endpoint"));
    VELMORA_TRY(prefer, call.arg<std::optional<bool>>("preferVelmoraManifest"));
    auto task = call.runtime().spawn_blocking([endpoint, prefer = prefer.value_or(false)] {
      auto c = command_context();
      return verify_quorvel_attestation_blocking(c.ctx, endpoint, prefer);
    });
    auto done = task.get();
    auto report = done ? std::move(*done)
                       : QuorvelAttestResult::failure(
                             build_deployment().default_edge, "verify task join: " + done.error());
    return report.to_json();
  });

  // Never fails once its arguments decode: a failed check is a report with ok false.
  table.add("desktop_verify_snp_with_collateral", CommandMode::Async, [](Call& call) -> CommandResult {
    VELMORA_TRY(quote, call.arg<std::string>("quoteB64"));
    VELMORA_TRY(vcek, call.arg<std::string>("vcekDerB64"));
    VELMORA_TRY(reject_debug, call.arg<std::optional<bool>>("rejectDebug"));
    auto task = call.runtime().spawn_blocking([quote, vcek, reject = reject_debug.value_or(true)] {
      // The pinned AMD roots and the system clock; the test build's profile may replace both.
      auto c = command_context();
      auto at = c.ctx.now_unix ? std::chrono::system_clock::time_point(std::chrono::seconds(c.ctx.now_unix()))
                               : std::chrono::system_clock::now();
      return verify_snp_with_collateral_blocking(quote, vcek, reject, *c.ctx.kds.anchors, at);
    });
    auto done = task.get();
    auto report = done ? std::move(*done)
                       : DesktopSnpCollateralResult::failure("verify task join: " + done.error());
    return report.to_json();
  });

#ifdef VELMORA_TEST_HOOKS
  // Test build only: the interface's part of the test network profile (its "interface" object,
  // with "now_unix" when the profile fixes the clock), or null.
  table.add("desktop_test_profile", CommandMode::Sync, [](Call&) -> CommandResult {
    auto p = test_profile::read();
    if (!p || !p->contains("interface") || !(*p)["interface"].is_object()) return Json(nullptr);
    Json out = Json::parse((*p)["interface"].dump());
    if (p->contains("now_unix") && (*p)["now_unix"].is_number_integer()) out["now_unix"] = (*p)["now_unix"];
    return out;
  });
#endif
}

}  // namespace velmora::attestation
