#pragma once
// Minisign signatures: the public-key file, the signature file and their Ed25519 checks. Both
// signature forms are read: "Ed" signs the file itself, "ED" signs its BLAKE2b-512 digest. The
// trusted comment is covered by a second signature over the first signature and the comment.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::updater {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The public-key file's text ("untrusted comment: ...", then the key line).
std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view file_text);
// The key as the configuration holds it: base64 of the public-key file.
std::expected<MinisignPublicKey, std::string> parse_public_key_base64(std::string_view text);

// The signature file's text (four lines: untrusted comment, signature, trusted comment, global
// signature).
std::expected<MinisignSignature, std::string> parse_signature(std::string_view file_text);

// Checks `message` against the signature and the key; the texts say why a package is refused.
std::expected<void, std::string> verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                                        std::string_view message);

// The update feed's form: `signature_base64` is base64 of the signature file; an empty one means
// the package is not signed. Gives the trusted comment, which the check has shown to be signed.
std::expected<std::string, std::string> verify_package(const MinisignPublicKey& key, std::string_view signature_base64,
                                                std::string_view package);

}  // namespace velmora::updater
