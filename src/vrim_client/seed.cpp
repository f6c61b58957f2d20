/*
 * Gets the signing key in two steps: the seed file's text is read and trimmed, then a seed text is
 * checked and decoded into an Ed25519 key. Reading reports a problem as no seed, while decoding
 * reports a malformed text as an error.
 */
#include "vrim_client/seed.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "velmora/core/hex.hpp"
#include "velmora/core/text.hpp"
#include "velmora/vrim_crypto/secure.hpp"
#include "vrim_client/state.hpp"

namespace velmora::vrim_client {

std::optional<std::string> seed_from_resource_base(const std::filesystem::path& dir) {
  std::ifstream in(dir / kSeedFileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Opening can succeed and reading still fail; a partial text is dropped, not taken for a seed.
  if (in.bad()) return std::nullopt;
  std::string raw = std::move(ss).str();
  std::optional<std::string> out;
  if (core::is_valid_utf8(raw)) {
    std::string text(core::trim_unicode(raw));
    if (!text.empty()) out = std::move(text);
  }
  // The result is a separate copy, so raw can be zeroed without touching it.
  vrim_crypto::secure_wipe(raw.data(), raw.size());
  return out;
}

std::optional<std::string> load_signing_seed_hex(const bridge::AppHandle& app) {
  // The resource folder only: a folder of the machine that built the program means nothing on
  // the machine that runs it.
  auto dir = app.app_resource_dir();
  if (!dir) return std::nullopt;
  return seed_from_resource_base(*dir);
}

std::expected<vrim_crypto::ed25519::SigningKey, VrimClientError> secret_key_from_seed_hex(const std::string& text) {
  std::string s(core::trim_unicode(text));
  // Lower-cases ASCII letters without consulting the locale: 'A' is 65, plus 32 gives 97, 'a'.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  const bool ok = s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                  });
  if (!ok) {
    vrim_crypto::secure_wipe(s.data(), s.size());
    return std::unexpected(VrimClientError::invalid_seed());
  }
  // The check above guarantees 64 hex digits, which decode to 32 bytes, so the result is used
  // unchecked and exactly fills the seed array.
  auto bytes = core::hex_decode(s);
  vrim_crypto::secure_wipe(s.data(), s.size());
  std::array<uint8_t, 32> seed;
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  vrim_crypto::secure_wipe(bytes->data(), bytes->size());
  auto key = vrim_crypto::ed25519::secret_key_from_bytes(seed);
  vrim_crypto::secure_wipe(seed);
  return key;
}

}  // namespace velmora::vrim_client
