/*
 * Produces key and signature files in the layout the verifier parses, so tests can make valid
 * packages and vary the message, form, comment or key id. Each signer generates its own key pair
 * when constructed, and its public key and signatures belong together. public_key_base64 and
 * sign_base64 add the outer base64 layer used by the configuration and the feed.
 */
#pragma once
// Signs in minisign's format with a fresh Ed25519 key, for the verifier's and the service's tests.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "velmora/core/base64.hpp"

namespace velmora::updater::testing {

class TestSigner {
 public:
  // The id is fixed but the key is random: two default signers share an id yet have different
  // keys, so verify gets past its id check and fails on the signature. A different id makes it
  // fail at the id check.
  explicit TestSigner(std::array<uint8_t, 8> key_id = {1, 2, 3, 4, 5, 6, 7, 8}) : key_id_(key_id) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    // key_ takes ownership here and frees the key with the signer.
    key_.reset(k);
  }

  // The public-key file, and base64 of it (the configuration's form).
  std::string public_key_file() const {
    std::array<uint8_t, 32> pk{};
    size_t n = pk.size();
    // `n` goes in as the buffer's size and comes back as the length written.
    EVP_PKEY_get_raw_public_key(key_.get(), pk.data(), &n);
    std::string raw = "Ed" + bytes(key_id_) + bytes(pk);
    // The id in this comment is fixed text, whatever key_id_ holds; parse_public_key skips the
    // line.
    return "untrusted comment: minisign public key 0102030405060708\n" + core::base64_encode(raw) + "\n";
  }
  std::string public_key_base64() const { return core::base64_encode(public_key_file()); }

  // The signature file of `message`; "ED" signs its BLAKE2b-512 digest.
  std::string sign_file(std::string_view message, bool prehashed = true,
                        std::string_view trusted_comment = "timestamp:1766016000\tfile:velmora") const {
    std::string signed_part(message);
    if (prehashed) {
      std::array<uint8_t, 64> d{};
      unsigned int n = 0;
      EVP_Digest(message.data(), message.size(), d.data(), &n, EVP_blake2b512(), nullptr);
      signed_part = bytes(d);
    }
    const std::string sig = sign(signed_part);
    // The global signature covers the raw signature and then the comment, the same byte order that
    // verify rebuilds.
    const std::string global = sign(sig + std::string(trusted_comment));
    // The signature line encodes 2 + 8 + 64 = 74 bytes, the size parse_signature demands. The
    // comment must contain no newline, or the four-line layout would shift.
    return "untrusted comment: signature from minisign secret key\n" +
           core::base64_encode(std::string(prehashed ? "ED" : "Ed") + bytes(key_id_) + sig) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + core::base64_encode(global) + "\n";
  }
  std::string sign_base64(std::string_view message, bool prehashed = true,
                          std::string_view trusted_comment = "timestamp:1766016000\tfile:velmora") const {
    return core::base64_encode(sign_file(message, prehashed, trusted_comment));
  }

 private:
  template <size_t N>
  static std::string bytes(const std::array<uint8_t, N>& a) {
    // The explicit length keeps zero bytes, which a NUL-terminated conversion would cut at.
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }
  std::string sign(std::string_view m) const {
    std::array<uint8_t, 64> sig{};
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const uint8_t*>(m.data()), m.size());
    EVP_MD_CTX_free(ctx);
    return bytes(sig);
  }

  std::array<uint8_t, 8> key_id_;
  // The unique_ptr makes a signer movable but not copyable.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace velmora::updater::testing
