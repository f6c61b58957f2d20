/*
 * Turns the JSON arguments of the bridge's POST and GET commands into request structs, and their
 * replies back into JSON. A request is first brought to object form and then read field by field;
 * the first field that fails ends the decoding with its error text. The URL is taken as plain text
 * here, so a request that decodes may still be refused when it is carried out.
 */
#include "http_bridge/records.hpp"

#include <limits>

#include "velmora/core/base64.hpp"

namespace velmora::http_bridge {

using namespace bridge;

namespace {

// One value that is not a string refuses the whole map. Names that differ only in case are
// separate keys, and both stay in the list.
std::expected<HeaderList, std::string> read_headers(const Json& v) {
  if (!v.is_object()) return std::unexpected(core::invalid_type(v, "a map"));
  HeaderList out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return std::unexpected(core::invalid_type(it.value(), "a string"));
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

std::expected<std::optional<uint64_t>, std::string> read_unsigned(const Json& v, std::string_view expected) {
  // Null means the same as leaving the field out; a value that is not an unsigned 64-bit integer
  // is an error that names `expected`.
  if (v.is_null()) return std::nullopt;
  auto n = core::read_json_unsigned(v, std::numeric_limits<uint64_t>::max(), expected);
  if (!n) return std::unexpected(n.error());
  return *n;
}

// A record sent as an array: its values in field order, as an object with those keys.
std::expected<Json, std::string> as_object(const Json& v, std::string_view record,
                                           std::initializer_list<std::string_view> keys, size_t required) {
  const std::string name = "struct " + std::string(record);
  return core::record_as_object(v, keys, required, name, name + " with " + std::to_string(keys.size()) + " elements",
                                "fewer elements in array");
}

}  // namespace

std::expected<VrimHttpPostRequest, std::string> VrimHttpPostRequest::from_json(const Json& v) {
  VELMORA_TRY(obj, as_object(v, "VrimHttpPostRequest", {"url", "headers", "body"}, 3));
  VrimHttpPostRequest r;
  VELMORA_TRY(url, core::read_json_field<std::string>(obj, "url"));
  auto h = obj.find("headers");
  if (h == obj.end()) return std::unexpected(core::missing_field("headers"));
  VELMORA_TRY(headers, read_headers(*h));
  VELMORA_TRY(body, core::read_json_field<std::string>(obj, "body"));
  r.value = PostRequest{std::move(url), std::move(headers), std::move(body)};
  return r;
}

std::expected<VrimHttpGetRequest, std::string> VrimHttpGetRequest::from_json(const Json& v) {
  // Just the url is required, so an array may stop after it, while the POST record needs its three
  // values.
  VELMORA_TRY(obj, as_object(v, "VrimHttpGetRequest", {"url", "maxBytes", "timeoutMs", "allowPrivate", "headers"}, 1));
  VrimHttpGetRequest r;
  VELMORA_TRY(url, core::read_json_field<std::string>(obj, "url"));
  r.value.url = std::move(url);
  if (auto it = obj.find("maxBytes"); it != obj.end()) {
    VELMORA_TRY(mb, read_unsigned(*it, "usize"));
    r.value.max_bytes = mb;
  }
  if (auto it = obj.find("timeoutMs"); it != obj.end()) {
    VELMORA_TRY(t, read_unsigned(*it, "u64"));
    r.value.timeout_ms = t;
  }
  VELMORA_TRY(allow, core::read_json_field<std::optional<bool>>(obj, "allowPrivate"));
  r.value.allow_private = allow.value_or(false);
  // Null headers count as absent here; the POST record has no such case and refuses null as not
  // being a map.
  if (auto it = obj.find("headers"); it != obj.end() && !it->is_null()) {
    VELMORA_TRY(headers, read_headers(*it));
    r.value.headers = std::move(headers);
  }
  return r;
}

Json to_json(const PostResponse& r) {
  Json j = Json::object();
  j["status"] = r.status;
  j["contentType"] = r.content_type ? Json(*r.content_type) : Json(nullptr);
  j["body"] = r.body;
  return j;
}

Json to_json(const GetResponse& r) {
  Json j = Json::object();
  j["status"] = r.status;
  j["contentType"] = r.content_type ? Json(*r.content_type) : Json(nullptr);
  // The body goes as base64 since it may hold bytes that are not valid UTF-8, which a JSON string
  // cannot carry.
  j["bodyBase64"] = core::base64_encode(std::string_view(r.body));
  return j;
}

}  // namespace velmora::http_bridge
