#pragma once
// The HTTP bridge's argument records as the interface sends them (camelCase keys, also
// accepted as arrays of their values in field order).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "bridge/bridge.hpp"
#include "http_bridge/bridge.hpp"

namespace velmora::http_bridge {

struct VrimHttpPostRequest {
  PostRequest value;
  static std::expected<VrimHttpPostRequest, std::string> from_json(const bridge::Json& v);
};

struct VrimHttpGetRequest {
  GetRequest value;
  static std::expected<VrimHttpGetRequest, std::string> from_json(const bridge::Json& v);
};

bridge::Json to_json(const PostResponse& r);
bridge::Json to_json(const GetResponse& r);

}  // namespace velmora::http_bridge
