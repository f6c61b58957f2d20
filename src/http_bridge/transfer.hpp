#pragma once
// One HTTP exchange at a time over libcurl, on the calling thread: a private multi handle
// per transfer so that a cancel can wake it at once, cancellation and idle limits through
// the progress callback, and response headers handed over as soon as they are complete.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <curl/curl.h>

#include "http_bridge/cancel.hpp"
#include "http_bridge/url.hpp"

namespace velmora::http_bridge {

struct ResponseHead {
  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  // The first value of a header (name compared without regard to case).
  const std::string* find(std::string_view name) const;
  // The declared body length, when the response carries a valid Content-Length.
  std::optional<uint64_t> content_length() const;
};

// Content type for the interface: the header's value when every byte is a tab or printable
// ASCII; nullopt when absent or any other byte occurs.
std::optional<std::string> visible_content_type(const ResponseHead& head);

struct HopRequest {
  const ParsedUrl* url = nullptr;
  bool post = false;
  std::string_view body;
  std::vector<std::string> header_lines;  // "Name: value" / "Name;" / "Name:" (suppress)
  std::string proxy;                      // "" for a direct connection
  std::vector<std::string> connect_to;    // CURLOPT_CONNECT_TO entries
  std::vector<std::string> resolve;       // CURLOPT_RESOLVE entries
  // Refuse connections to addresses that is_blocked_address names.
  bool check_addresses = false;
  // Open a connection of its own instead of taking one an earlier hop left open (a connection
  // opened under laxer address rules, or whose address must be known for this hop).
  bool fresh_connection = false;
#ifdef VELMORA_TEST_HOOKS
  // Test build: where a connection to an address other than loopback really goes, once the
  // address rules have judged the address: the loopback port that stands in for it, or nothing
  // to refuse the connection. Unset: connections go where they were meant to.
  std::function<std::optional<uint16_t>(const sockaddr*)> stand_in;
#endif
  std::chrono::milliseconds total_timeout{0};  // 0: none
  std::chrono::milliseconds idle_timeout{0};   // 0: none
  // Hand the body over once per socket read instead of in the pieces the client cuts a read
  // into, so that one read never gives more than one piece.
  bool whole_reads = false;
};

enum class HeadDecision { Read, Stop, Fail };

enum class TransferEnd {
  Complete,        // the body was read to its end
  Stopped,         // the head callback chose to stop (a redirect)
  Cancelled,       // the cancel signal fired
  AddressBlocked,  // every address the host had was refused
  CallbackFailed,  // the head or data callback failed; the caller holds the reason
  TimedOut,        // the total or idle limit passed
  Failed,          // any other transport failure
};

struct TransferOutcome {
  TransferEnd end = TransferEnd::Failed;
  bool head_complete = false;
  // A connection was opened to an address outside the special ranges (of those opened for
  // this hop; a connection taken over from an earlier hop counts for nothing).
  bool reached_public = false;
  std::string error;  // the client's text for TimedOut and Failed
};

class Transfer {
 public:
  // `trust_pem`: the certificate authorities that HTTPS servers and proxies are checked
  // against; no other store is consulted. Not copied (it is hundreds of kilobytes and read
  // only when a TLS connection is made): it must outlive the transfer.
  explicit Transfer(std::string_view trust_pem);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Stops the transfer when the cell is set or closed.
  void watch(std::shared_ptr<CancelCell> cell);

  // With whole_reads, `on_read` (when given) gets each read instead of `on_data`, as the
  // string it was gathered in: it may take the bytes (move them out) instead of copying them.
  TransferOutcome perform(const HopRequest& request, const std::function<HeadDecision(const ResponseHead&)>& on_head,
                          const std::function<bool(std::string_view)>& on_data,
                          const std::function<bool(std::string&)>* on_read = nullptr);

 private:
  struct State;
  static size_t header_cb(char* data, size_t size, size_t n, void* self);
  static size_t write_cb(char* data, size_t size, size_t n, void* self);
  // whole_reads: the gathered read to its callback; false when the callback failed.
  static bool hand_read(State* st);
  static int progress_cb(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static curl_socket_t open_socket_cb(void* self, curlsocktype purpose, curl_sockaddr* addr);

  std::string_view trust_pem_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::shared_ptr<CancelCell> cancel_;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::http_bridge
