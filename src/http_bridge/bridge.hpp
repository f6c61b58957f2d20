#pragma once
// The native HTTP bridge: POST (whole reply), streaming POST (reply pushed piece by piece,
// cancellable by request id) and the guarded GET for URLs that come from outside.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "http_bridge/cancel.hpp"
#include "http_bridge/proxy.hpp"

namespace velmora::http_bridge {

inline constexpr std::string_view kRequestIdRequired = "vrim_stream_request_id_required";
inline constexpr std::string_view kInvalidUtf8 = "vrim_stream_invalid_utf8";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kResponseTooLarge = "response_too_large";

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using AddressLookup = std::function<std::vector<sockaddr_storage>(const std::string& host)>;

// What the bridge reaches the network with. Production uses the built-in web roots, the
// process environment and the system resolver; tests pass their own CA and routes.
struct HttpBridgeConfig {
  std::string trust_pem;  // certificate authorities for HTTPS servers and proxies
  EnvLookup env;          // proxy variables
  // "host:port:127.0.0.1:port" entries sending a host elsewhere (a test network profile);
  // connections made through them are not held to the private-address rules.
  std::vector<std::string> routes;
  // "host:port:address" entries answering name look-ups; the addresses are still checked.
  std::vector<std::string> resolve;
  // Addresses of a host, for the private-address check of a fetch that goes through a proxy.
  AddressLookup lookup;
#ifdef VELMORA_TEST_HOOKS
  // Test build: the loopback fake that stands in for an address other than loopback, judged
  // by the address rules as the address itself (see HopRequest::stand_in).
  std::function<std::optional<uint16_t>(const sockaddr*)> stand_in;
#endif
  std::chrono::milliseconds post_timeout{600'000};
  // A stream ends when nothing has arrived for this long (no total limit: a reply that is
  // still arriving is never cut).
  std::chrono::milliseconds stream_idle_timeout{7'200'000};
  int max_post_redirects = 10;
  int max_get_redirects = 5;
  std::string user_agent = "Velmora-ClientTools/1.0 (+https://velmora.app)";
  StreamCancellations* cancellations = &StreamCancellations::global();

  static HttpBridgeConfig production();
};

AddressLookup system_address_lookup();

struct PostRequest {
  std::string url;
  HeaderList headers;
  std::string body;
};

struct PostResponse {
  uint16_t status = 0;
  std::optional<std::string> content_type;
  std::string body;  // UTF-8, malformed sequences replaced
};

std::expected<PostResponse, std::string> http_post(const HttpBridgeConfig& config, const PostRequest& request);

// Sends one stream event ({"type": ..., "data": ...}) to the page, or the text of why it
// could not be delivered.
using EventSink = std::function<std::expected<void, std::string>(nlohmann::ordered_json event)>;

// Posts and sends "started", "chunk"... and "done" events; errors are returned (no done).
std::expected<void, std::string> http_post_stream(const HttpBridgeConfig& config, const PostRequest& request,
                                                  std::string_view request_id, const EventSink& send);

void http_post_stream_cancel(const HttpBridgeConfig& config, std::string_view request_id);

struct GetRequest {
  std::string url;
  std::optional<uint64_t> max_bytes;
  std::optional<uint64_t> timeout_ms;
  bool allow_private = false;
  HeaderList headers;
};

struct GetResponse {
  uint16_t status = 0;
  std::optional<std::string> content_type;
  std::string body;  // raw bytes
};

inline constexpr uint64_t kDefaultMaxBytes = 8'388'608;
// The largest reply body the whole-reply POST takes, the guarded GET's own ceiling: a search
// endpoint's or model server's reply is far below it, and a hostile one cannot fill memory.
inline constexpr uint64_t kMaxPostReplyBytes = 16'000'000;
inline constexpr uint64_t kDefaultTimeoutMs = 15'000;
uint64_t effective_max_bytes(std::optional<uint64_t> given);
uint64_t effective_timeout_ms(std::optional<uint64_t> given);

std::expected<GetResponse, std::string> http_get(const HttpBridgeConfig& config, const GetRequest& request);

// Checks caller headers and turns them into request lines; fails with the client's text on
// a name or value that cannot be sent.
std::expected<std::vector<std::string>, std::string> header_lines(const HeaderList& headers);

}  // namespace velmora::http_bridge
