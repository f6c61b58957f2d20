#include "velmora/vrim_crypto/aead.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace velmora::vrim_crypto::aead {
namespace {

const EVP_CIPHER* cipher() {
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

std::expected<std::vector<uint8_t>, Error> seal(std::span<const uint8_t, kKeySize> key,
                                                std::span<const uint8_t, kNonceSize> nonce,
                                                std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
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
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(n);
  int len = 0, fin = 0;
  uint8_t tag[kTagSize];
  std::copy(sealed.begin() + std::ptrdiff_t(n), sealed.end(), tag);
  if (!ctx || !cipher() || EVP_DecryptInit_ex2(ctx.get(), cipher(), key.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) != 1) ||
      (n != 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), int(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(Error{});
  }
  return out;
}

}  // namespace velmora::vrim_crypto::aead
