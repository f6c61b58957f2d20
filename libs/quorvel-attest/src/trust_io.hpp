#pragma once
// Helpers shared by the trust-document readers.
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velmora/quorvel-attest/error.hpp"

namespace velmora::quorvel_attest {

// Ed25519 over the exact message bytes.
bool ed25519_verify(EVP_PKEY* key, std::string_view message, std::span<const uint8_t> signature);

// The decoder's message for text that is not UTF-8.
std::string utf8_error_text(std::string_view bytes);

// A whole local file; failures are I/O errors with the operating system's text.
AttestResult<std::string> read_local_file(const std::string& path);

}  // namespace velmora::quorvel_attest
