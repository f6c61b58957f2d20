#pragma once
// The envelope-signing seed: `vrim-envelope-signing-seed.hex` beside the program, 64 hex digits.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "bridge/app.hpp"
#include "velmora/vrim_crypto/ed25519.hpp"
#include "vrim_client/error.hpp"

namespace velmora::vrim_client {

inline constexpr const char* kSeedFileName = "vrim-envelope-signing-seed.hex";

// The trimmed text of the seed file in `dir`; nothing when it is missing, unreadable, not
// UTF-8 or blank.
std::optional<std::string> seed_from_resource_base(const std::filesystem::path& dir);

// The seed from the application's resource folder (nothing when it is unknown); never fails.
// There is no other place: a development run puts the seed beside the program it runs.
std::optional<std::string> load_signing_seed_hex(const bridge::AppHandle& app);

// The signing key of a seed text: trimmed and lower-cased it must be exactly 64 hex digits.
std::expected<vrim_crypto::ed25519::SigningKey, VrimClientError> secret_key_from_seed_hex(const std::string& text);

}  // namespace velmora::vrim_client
