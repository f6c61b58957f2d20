/*
 * Creates Ed25519 keys, signs and verifies through OpenSSL's one-shot EVP calls.
 * secret_key_from_bytes turns a seed into a SigningKey holding the library's key object and the
 * derived public key, and sign reads that object. Failures in these two abort the process through
 * fail, while verify returns an Error, since its inputs may be malformed.
 */
#include "velmora/vrim_crypto/ed25519.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace velmora::vrim_crypto::ed25519 {

std::string_view to_string(Error e) {
  switch (e) {
    case Error::InvalidPublicKey: return "invalid public key";
    case Error::InvalidSecretKey: return "invalid secret key";
    case Error::SignatureVerificationFailed: return "signature verification failed";
    case Error::InvalidSignatureEncoding: return "invalid signature encoding";
  }
  return "invalid signature encoding";
}

namespace {
[[noreturn]] void fail(const char* what) {
  // Key creation and signing cannot fail for well-formed inputs; a failure here means the
  // crypto library itself is unusable.
  std::fprintf(stderr, "fatal: Ed25519 %s failed in libcrypto\n", what);
  std::abort();
}
}  // namespace

SigningKey secret_key_from_bytes(std::span<const uint8_t, kSeedSize> seed) {
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!raw) fail("key creation");
  SigningKey key;
  // A shared_ptr<void> cannot know how to free the key, hence the explicit deleter; it runs when
  // the last copy of the SigningKey goes.
  key.pkey_ = std::shared_ptr<void>(raw, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  size_t len = key.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(raw, key.public_key_.data(), &len) != 1 || len != kPublicKeySize)
    fail("public key derivation");
  return key;
}

Signature sign(const SigningKey& key, std::span<const uint8_t> message) {
  Signature sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = sig.size();
  // The digest argument is null because Ed25519 does its own hashing, which is also why the
  // message goes in whole.
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key.pkey_.get())) != 1 ||
      EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) != 1 || len != kSignatureSize) {
    EVP_MD_CTX_free(ctx);
    fail("signing");
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::expected<void, Error> verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                                  std::span<const uint8_t> signature) {
  if (public_key.size() != kPublicKeySize) return std::unexpected(Error::InvalidPublicKey);
  if (signature.size() != kSignatureSize) return std::unexpected(Error::InvalidSignatureEncoding);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (!pkey) return std::unexpected(Error::InvalidPublicKey);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL returns 1 for a valid signature, 0 for a mismatch and possibly a negative value for an
  // error, so the result must be compared with 1 and not merely tested for non-zero.
  int ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1
               ? EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size())
               : -1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (ok != 1) return std::unexpected(Error::SignatureVerificationFailed);
  return {};
}

}  // namespace velmora::vrim_crypto::ed25519
