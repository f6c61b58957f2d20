#pragma once
// Decryption of one chunk of an engine's reply; every step is recomputed for every chunk.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "velmora/vrim_e2e/error.hpp"
#include "velmora/vrim_envelope/envelope.hpp"
#include "velmora/vrim_transport/key_exchange.hpp"

namespace velmora::vrim_e2e::response {

// The engine id used for the response key when the request envelope names none.
inline constexpr std::string_view kFallbackEngineId = "engine-dev";

std::expected<std::vector<uint8_t>, error::Error> decrypt_response_chunk(const vrim_envelope::Envelope& request,
                                                                         const vrim_transport::ClientKeyExchange& client,
                                                                         std::string_view server_share, uint32_t seq,
                                                                         std::string_view ciphertext);

}  // namespace velmora::vrim_e2e::response
