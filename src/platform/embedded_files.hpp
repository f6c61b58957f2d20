#pragma once
// The interface's files, stored Brotli-compressed inside the program, and the server that
// answers the web view's requests for them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::platform {

struct EmbeddedEntry {
  const char* path;  // "/index.html"
  uint32_t offset;
  uint32_t size;
};

class EmbeddedFileTable {
 public:
  // `entries` and `script_hashes` end with a null path / null pointer.
  EmbeddedFileTable(const unsigned char* blob, const EmbeddedEntry* entries, const char* const* script_hashes);
  // For tests: files given uncompressed are compressed here.
  static EmbeddedFileTable from_files(const std::vector<std::pair<std::string, std::string>>& files);

  // Decompressed bytes of `key` ("/index.html"; a key without a leading "/" gets one), or nothing.
  std::optional<std::string> get(std::string_view key) const;
  // Script hashes of the whole table plus the page's own ("'sha256-...'").
  std::vector<std::string> hashes_for_page(std::string_view page_key) const;
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  size_t size() const { return index_.size(); }

 private:
  EmbeddedFileTable() = default;
  std::string owned_blob_;
  const unsigned char* blob_ = nullptr;
  std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> index_;
  std::vector<std::string> script_hashes_;
};

// The table linked into the program (generated at build time).
const EmbeddedFileTable& embedded_files();

struct EmbeddedResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string served_key;
};

// Placeholders the server replaces with a fresh nonce per page.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VELMORA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELMORA_STYLE_NONCE__";

// Answers a request for `url_path` (the path part of the request URL). `csp` is the
// configured policy (completed per page); `origin` goes to Access-Control-Allow-Origin.
EmbeddedResponse serve_embedded(const EmbeddedFileTable& table, std::string_view url_path,
                                const std::optional<std::string>& csp, std::string_view origin,
                                const std::function<uint64_t()>& random_u64);

// Content type for a served key and its body.
std::string embedded_content_type(std::string_view key, std::string_view body);

// Completes a policy for a page: nonces for the placeholders found in `page` (replaced in
// place) and the hashes, as the page is served.
std::string complete_page_policy(const std::string& csp, std::string& page, const std::vector<std::string>& script_hashes,
                                 const std::function<uint64_t()>& random_u64);

}  // namespace velmora::platform
