#pragma once
// The confidential client's managed state.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "lib/app.hpp"

namespace velmora::vrim_client {

// Reads `vrim-envelope-signing-seed.hex` from the resource folder, trimmed. Never fails:
// a missing or unreadable file, or an empty text, gives no seed.
std::optional<std::string> load_signing_seed_hex(const AppHandle& app);

class VrimClientState {
 public:
  // Without a seed: a client without a signing key. With one: the trimmed, lower-cased text
  // must be exactly 64 hex digits ("VRIM envelope signing seed must be 64 hex characters").
  static std::expected<std::shared_ptr<VrimClientState>, std::string> create(const std::optional<std::string>& seed_hex);

  bool has_signing_key() const { return has_signing_key_; }

 private:
  bool has_signing_key_ = false;
};

}  // namespace velmora::vrim_client
