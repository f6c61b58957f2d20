#include "platform/passkey.hpp"

namespace velmora::platform {

// Passkeys are not available on this platform: both ceremonies fail at once.
void register_passkey_commands(bridge::CommandTable& table) {
  using namespace bridge;
  for (const char* name : {"desktop_passkey_start_registration", "desktop_passkey_start_authentication"}) {
    table.add(name, CommandMode::Async, [](Call& call) -> CommandResult {
      VELMORA_TRY(options, call.arg<Json>("optionsJson"));
      (void)options;
      return std::unexpected(std::string("webauthn_macos_unavailable"));
    });
  }
}

}  // namespace velmora::platform
