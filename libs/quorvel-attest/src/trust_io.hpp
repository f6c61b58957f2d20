#pragma once
// Helpers shared by the trust-document readers.
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/quorvel-attest/error.hpp"

namespace velmora::quorvel_attest {

// Ed25519 over the exact message bytes.
bool ed25519_verify(EVP_PKEY* key, std::string_view message, std::span<const uint8_t> signature);

// The decoder's message for text that is not UTF-8.
std::string utf8_error_text(std::string_view bytes);

// A whole local file; failures are I/O errors with the operating system's text.
AttestResult<std::string> read_local_file(const std::string& path);

// A signed document and its detached signature read from local files (the signature must be
// UTF-8 text); the bytes are not checked here.
struct SignedFiles {
  std::string body;
  std::string signature;
};
AttestResult<SignedFiles> read_signed_files(const std::string& body_path, const std::string& signature_path);

// A GET whose failures and non-2xx answers are HTTP errors ("GET <url>: ..."), answering the body.
AttestResult<std::string> http_get_ok(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::string_view roots_pem, bool https_only = false);

}  // namespace velmora::quorvel_attest
