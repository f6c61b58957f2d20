/*
 * Parses minisign key and signature files and checks a message against them with OpenSSL.
 * verify_package is the outer path: it decodes the base64 wrapping, has parse_signature split the
 * file into its fixed-size fields, and passes these to verify, which needs both the message
 * signature and the global signature to hold. Failures come back as ready-made sentences for the
 * user, and no state is kept between calls.
 */
#include "updater/minisign.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "velmora/core/base64.hpp"

namespace velmora::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kUnreadableKey = "The update key in this build cannot be read.";
constexpr std::string_view kUnreadableSignature = "The update package's signature cannot be read.";
constexpr std::string_view kBadSignature = "The update package does not match its signature; it was not installed.";
constexpr std::string_view kOtherKey = "The update package was signed with a key this program does not trust; it was not installed.";
constexpr std::string_view kUnsigned = "The update package is not signed; it was not installed.";

// The lines of a small text file; "\r\n" is read as "\n", and a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The returned views point into `text`, so the caller must keep it alive while using them.
  // "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `sig` must point to 64 readable bytes. A failure inside OpenSSL returns false just like a
// mismatch, so a caller can't take an error for a good signature.
bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, const uint8_t* msg, size_t len) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL requires it to be null and
  // the message to be given in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

bool blake2b512(std::string_view message, std::array<uint8_t, 64>& out) {
  unsigned int n = 0;
  return EVP_Digest(message.data(), message.size(), out.data(), &n, EVP_blake2b512(), nullptr) == 1 && n == 64;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // The comment line is optional in a bare key; the key line is the first that is not one.
  auto it = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.starts_with(kUntrusted); });
  if (it == lines.end()) return std::unexpected(std::string(kUnreadableKey));
  auto raw = core::base64_decode(trim(*it));
  // The 42 bytes are the two letters "Ed", 8 bytes of key id and 32 bytes of key, which is why the
  // copies below start at offsets 2 and 10.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected(std::string(kUnreadableKey));
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// Two layers of base64 come off: this one yields the file's text, and parse_public_key then
// decodes the key line inside it.
std::expected<MinisignPublicKey, std::string> parse_public_key_base64(std::string_view text) {
  auto file = core::base64_decode(trim(text));
  if (!file) return std::unexpected(std::string(kUnreadableKey));
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // The lines are taken by position, so all four must be there; further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string(kUnreadableSignature));
  auto sig = core::base64_decode(trim(lines[1]));
  auto global = core::base64_decode(trim(lines[3]));
  // The signature line holds 2 letters, 8 bytes of key id and 64 of signature, 74 in all. The
  // global line is a bare 64-byte signature with no letters or id. The size checks must precede
  // the indexing and copying below.
  if (!sig || sig->size() != 74 || !global || global->size() != 64 || (*sig)[0] != 'E')
    return std::unexpected(std::string(kUnreadableSignature));
  MinisignSignature out;
  if ((*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[1] != 'd') {
    return std::unexpected(std::string(kUnreadableSignature));
  }
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  // The comment is kept untrimmed: the global signature covers its exact bytes, so dropping even a
  // trailing space would make verify fail.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

std::expected<void, std::string> verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                                        std::string_view message) {
  // The ids only pick out a wrong key early, for a clearer message. An equal id proves nothing;
  // the two signature checks decide.
  if (sig.key_id != key.key_id) return std::unexpected(std::string(kOtherKey));
  bool ok = false;
  if (sig.prehashed) {
    std::array<uint8_t, 64> digest{};
    if (!blake2b512(message, digest)) return std::unexpected(std::string(kBadSignature));
    // In this form the signed message is the 64-byte digest, not the package itself.
    ok = ed25519_verify(key.key, sig.signature.data(), digest.data(), digest.size());
  } else {
    ok = ed25519_verify(key.key, sig.signature.data(), reinterpret_cast<const uint8_t*>(message.data()), message.size());
  }
  if (!ok) return std::unexpected(std::string(kBadSignature));
  // The trusted comment is signed together with the signature it travels with.
  std::string covered(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  // The covered bytes are the 64 raw signature bytes followed directly by the comment, without the
  // algorithm letters or the key id. This ties the comment to this signature, so one copied from
  // another signature file fails.
  covered += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature.data(), reinterpret_cast<const uint8_t*>(covered.data()),
                      covered.size()))
    return std::unexpected(std::string(kBadSignature));
  return {};
}

std::expected<std::string, std::string> verify_package(const MinisignPublicKey& key, std::string_view signature_base64,
                                                std::string_view package) {
  // Checked before decoding, so that a missing signature is reported as unsigned and not as
  // unreadable.
  if (trim(signature_base64).empty()) return std::unexpected(std::string(kUnsigned));
  auto file = core::base64_decode(trim(signature_base64));
  if (!file) return std::unexpected(std::string(kUnreadableSignature));
  auto sig = parse_signature(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (!sig) return std::unexpected(sig.error());
  if (auto ok = verify(key, *sig, package); !ok) return std::unexpected(ok.error());
  return std::move(sig->trusted_comment);
}

}  // namespace velmora::updater
