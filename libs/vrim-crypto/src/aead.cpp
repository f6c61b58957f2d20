/*
 * Seals and opens messages with ChaCha20-Poly1305 through OpenSSL's EVP calls; a sealed message is
 * the ciphertext followed by its tag. seal makes a context of its own for each call, while open
 * borrows the calling thread's context and overwrites its key before returning. Both answer a
 * failure with the same Error{}, so a caller cannot tell a wrong tag from a library failure.
 */
#include "velmora/vrim_crypto/aead.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace velmora::vrim_crypto::aead {
namespace {

const EVP_CIPHER* cipher() {
  // Fetched once for the whole process and kept for its lifetime. A null result is kept too, so
  // seal and open then go on failing.
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

constexpr uint8_t kZeroKey[kKeySize] = {};

// One decryption context per thread with the cipher already set: a reply is decrypted chunk by
// chunk, and setting up a fresh context costs about as much as decrypting a kilobyte. Null when
// the crypto library cannot give one.
EVP_CIPHER_CTX* decrypt_ctx() {
  thread_local Ctx ctx = [] {
    Ctx c(EVP_CIPHER_CTX_new());
    // Binding the cipher here, with a placeholder key, is what lets open pass a null cipher and
    // replace just the key and nonce.
    if (c && (!cipher() || EVP_DecryptInit_ex2(c.get(), cipher(), kZeroKey, nullptr, nullptr) != 1)) c.reset();
    return c;
  }();
  return ctx.get();
}

}  // namespace

std::expected<std::vector<uint8_t>, Error> seal(std::span<const uint8_t, kKeySize> key,
                                                std::span<const uint8_t, kNonceSize> nonce,
                                                std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  // EVP takes lengths as int, so the casts below need this check first. Leaving room for the tag
  // keeps the sealed size within the limit that open accepts.
  if (plaintext.size() > INT_MAX - kTagSize || aad.size() > INT_MAX) return std::unexpected(Error{});
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(plaintext.size() + kTagSize);
  int len = 0, fin = 0;
  if (!ctx || !cipher() || EVP_EncryptInit_ex2(ctx.get(), cipher(), key.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), int(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out.data() + plaintext.size()) != 1)
    return std::unexpected(Error{});
  return out;
}

std::expected<std::vector<uint8_t>, Error> open(std::span<const uint8_t, kKeySize> key,
                                                std::span<const uint8_t, kNonceSize> nonce,
                                                std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  if (sealed.size() < kTagSize || sealed.size() > INT_MAX || aad.size() > INT_MAX) return std::unexpected(Error{});
  const size_t n = sealed.size() - kTagSize;
  EVP_CIPHER_CTX* ctx = decrypt_ctx();
  std::vector<uint8_t> out(n);
  int len = 0, fin = 0;
  uint8_t tag[kTagSize];
  std::copy(sealed.begin() + std::ptrdiff_t(n), sealed.end(), tag);
  // The tag must be set before the final call, which compares it. The update has already written
  // plaintext by then, so out counts as authentic only when the whole chain succeeds.
  const bool ok =
      ctx && EVP_DecryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) == 1) &&
      (n == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), int(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
  // The context outlives the call: leave no key in it.
  if (ctx) EVP_DecryptInit_ex2(ctx, nullptr, kZeroKey, nullptr, nullptr);
  if (!ok) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(Error{});
  }
  return out;
}

}  // namespace velmora::vrim_crypto::aead
