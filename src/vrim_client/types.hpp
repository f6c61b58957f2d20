/*
 * Typed forms of what the encrypt and decrypt commands take and what encryption returns. The
 * client_session and request_envelope of an encrypt response go back in with each decrypt request,
 * next to the engine's share and one numbered chunk.
 */
#pragma once
// The records of the four crypto commands.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/vrim_e2e/identity.hpp"
#include "velmora/vrim_envelope/envelope.hpp"

namespace velmora::vrim_client {

using vrim_envelope::Envelope;
using vrim_envelope::Value;

struct ClientEncryptRequest {
  vrim_e2e::EngineIdentity engine;
  Value payload;  // may be null
  Envelope base_envelope;
  std::optional<std::string> ephemeral_epoch;
  bool want_response_session = false;
  bool sign = false;

  static std::expected<ClientEncryptRequest, std::string> from_json(const Value& v);
  // Value is a different type from nlohmann::json, so the argument is converted first and the call
  // reaches the other overload instead of itself.
  static std::expected<ClientEncryptRequest, std::string> from_json(const nlohmann::json& v) { return from_json(Value(v)); }
};

struct ClientEncryptResponse {
  Envelope envelope;
  Envelope request_envelope;
  std::optional<uint64_t> client_session;

  // Keys in the order envelope, request_envelope, client_session (left out when absent).
  Value to_json() const;
};

struct ClientDecryptRequest {
  uint64_t client_session = 0;
  Envelope request_envelope;
  std::string server_share;
  uint32_t seq = 0;
  std::string ciphertext;

  static std::expected<ClientDecryptRequest, std::string> from_json(const Value& v);
  static std::expected<ClientDecryptRequest, std::string> from_json(const nlohmann::json& v) { return from_json(Value(v)); }
};

}  // namespace velmora::vrim_client
