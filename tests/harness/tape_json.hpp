#pragma once
// A value tape read back as JSON (for tests): the value the page's bridge builds from it, as
// ordered JSON; a discarded value for a tape that is not whole or not well formed.
#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

#include "value_tape.hpp"

namespace velmora::testing {

inline nlohmann::ordered_json json_of_tape(std::string_view bytes) {
  using Json = nlohmann::ordered_json;
  struct Builder {
    Json root;
    std::vector<Json*> open;  // containers not yet full, innermost last
    std::vector<uint32_t> left;
    std::string key;
    void add(Json v, uint32_t count = 0) {
      Json* at;
      if (open.empty()) {
        root = std::move(v);
        at = &root;
      } else {
        Json& parent = *open.back();
        at = parent.is_array() ? &parent.emplace_back(std::move(v)) : &(parent[key] = std::move(v));
        --left.back();
      }
      if (count > 0) {
        open.push_back(at);
        left.push_back(count);
      }
      while (!open.empty() && left.back() == 0) {
        open.pop_back();
        left.pop_back();
      }
    }
    void null() { add(nullptr); }
    void boolean(bool b) { add(b); }
    void number(double d) { add(d); }
    void string(const unsigned char* p, size_t n, bool is_key) {
      std::string s(reinterpret_cast<const char*>(p), n);
      if (is_key) key = std::move(s);
      else add(std::move(s));
    }
    void array(uint32_t n) { add(Json::array(), n); }
    void object(uint32_t n) { add(Json::object(), n); }
  } builder;
  page::tape::Reader reader;
  if (!reader.read(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), builder) || !reader.done())
    return Json(Json::value_t::discarded);
  return builder.root;
}

}  // namespace velmora::testing
