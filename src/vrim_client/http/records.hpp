#pragma once
// The HTTP bridge's argument records as the interface sends them (camelCase keys, also
// accepted as arrays of their values in field order).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "lib/bridge.hpp"
#include "vrim_client/http/bridge.hpp"

namespace velmora::vrim_http {

struct VrimHttpPostRequest {
  PostRequest value;
  static std::expected<VrimHttpPostRequest, std::string> from_json(const Json& v);
};

struct VrimHttpGetRequest {
  GetRequest value;
  static std::expected<VrimHttpGetRequest, std::string> from_json(const Json& v);
};

Json to_json(const PostResponse& r);
Json to_json(const GetResponse& r);

}  // namespace velmora::vrim_http
