/*
 * Builds a JSON tree from text while refusing deep nesting and repeated keys, and reads typed
 * values out of such a tree. parse_json_strict measures the depth on the raw text first, then
 * parses with a callback that tracks the keys of the objects still open. The read functions only
 * fix the type for the core templates. Parse and read failures come back as text in std::expected.
 */
#include "velmora/quorvel-platform/json_read.hpp"

#include <set>
#include <vector>

#include "velmora/core/json_depth.hpp"
#include "velmora/core/json_read.hpp"

namespace velmora::quorvel_platform {

namespace {

// Thrown from the parser callback to stop the parse at once; returning false there would only drop
// the value and let parsing go on.
struct DuplicateKey {
  std::string key;
};

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
std::string strip_exception_tag(std::string what) {
  if (!what.empty() && what.front() == '[') {
    // Cuts at the first "] ", and text without a complete tag is returned unchanged.
    auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  // Peers' documents: a tree past the limit is never built (nor copied, nor written).
  if (core::json_nests_deeper_than(text)) return std::unexpected(std::string(core::kJsonTooDeep));
  // One set of seen keys per open object; arrays push an empty marker so depths line up.
  std::vector<std::set<std::string>> seen;
  auto callback = [&seen](int /*depth*/, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // insert().second is false when the key was already in the innermost set. So {"a":1,"a":2}
        // throws at the second "a", while {"a":{"a":1}} passes because the inner object has its
        // own set.
        if (!seen.empty() && !seen.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    // Comments in the text count as parse errors, as does anything but white space after the
    // value.
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return std::unexpected("duplicate field `" + d.key + "`");
  } catch (const Json::exception& e) {
    return std::unexpected(strip_exception_tag(e.what()));
  }
}

std::expected<std::string, std::string> read_string_value(const Json& v) { return core::read_json<std::string>(v); }
std::expected<uint64_t, std::string> read_u64_value(const Json& v) { return core::read_json<uint64_t>(v); }
std::expected<uint32_t, std::string> read_u32_value(const Json& v) { return core::read_json<uint32_t>(v); }

std::expected<std::string, std::string> read_string_field(const Json& obj, std::string_view key) {
  return core::read_json_field<std::string>(obj, key);
}
std::expected<std::optional<std::string>, std::string> read_optional_string_field(const Json& obj,
                                                                                  std::string_view key) {
  return core::read_json_field<std::optional<std::string>>(obj, key);
}
std::expected<uint32_t, std::string> read_u32_field(const Json& obj, std::string_view key) {
  return core::read_json_field<uint32_t>(obj, key);
}
std::expected<uint64_t, std::string> read_u64_field(const Json& obj, std::string_view key) {
  return core::read_json_field<uint64_t>(obj, key);
}
std::expected<bool, std::string> read_bool_field(const Json& obj, std::string_view key) {
  return core::read_json_field<bool>(obj, key);
}

}  // namespace velmora::quorvel_platform
