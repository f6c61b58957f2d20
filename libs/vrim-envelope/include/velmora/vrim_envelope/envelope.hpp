#pragma once
// The Vrim request envelope.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::vrim_envelope {

// JSON values keep their members in the order they were read or inserted.
using Value = nlohmann::ordered_json;

struct Envelope {
  std::string vrim_version;
  std::string alg;
  std::string enc;
  std::string kid;
  std::string recipient;
  std::optional<std::string> engine_id;
  std::string ts;
  std::string nonce;
  std::string payload_hash;
  std::optional<Value> payload;
  std::optional<std::string> ciphertext;
  std::optional<std::string> iv;
  std::optional<Value> aad;
  std::optional<Value> meta;
  std::optional<Value> e2e;
  std::optional<std::string> sig;

  // An object (unknown keys ignored, null optional members absent) or an array of the 16
  // values in the order above; the reader's message on failure.
  static std::expected<Envelope, std::string> from_json(const Value& v);
  static std::expected<Envelope, std::string> from_json(const nlohmann::json& v) { return from_json(Value(v)); }
  // The keys in the order above; absent optional members left out.
  Value to_json() const;

  bool operator==(const Envelope&) const = default;
};

}  // namespace velmora::vrim_envelope
