/*
 * Runs one HTTP request through libcurl and turns its callbacks into a single outcome. perform()
 * builds a fresh State, sets every option on the reused easy handle and drives the multi handle in
 * a loop; meanwhile the static callbacks collect the response head, pass on body bytes, vet
 * addresses and watch for cancellation and silence. A callback ends the transfer by returning an
 * error value to libcurl after setting a flag in State, and perform() reads those flags before
 * libcurl's own result code. Calls on one object must follow each other, since they share the
 * handles and the State.
 */
#include "http_bridge/transfer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "http_bridge/fetch_rules.hpp"

#include "velmora/core/text.hpp"

namespace velmora::http_bridge {

namespace {

using Clock = std::chrono::steady_clock;

// Gathered body bytes are passed on at this size at the latest, whatever the reads were.
constexpr size_t kBatchLimit = 1 << 20;
// The client's read buffer: what one read of the socket gives at most.
constexpr size_t kReadBuffer = 64 * 1024;

// CR and LF are stripped only at the end, where a header line carries its line ending. The result
// is a view into the caller's bytes, and a line of blanks gives an empty view.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// An empty vector gives a null list, which libcurl's list options take as no entries. The strings
// are copied into the list, so the vector is not needed afterwards.
SlistPtr make_slist(const std::vector<std::string>& items) {
  curl_slist* list = nullptr;
  for (const auto& s : items) {
    // The result goes into its own variable because a failed append returns null while the old
    // list still exists and has to be freed here.
    curl_slist* next = curl_slist_append(list, s.c_str());
    if (!next) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = next;
  }
  return SlistPtr(list);
}

#ifdef VELMORA_TEST_HOOKS
bool is_loopback_address(const sockaddr* a) {
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr)[0] == 127;
  if (a->sa_family != AF_INET6) return false;
  const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr.s6_addr;
  static const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(b, b + 16, loopback6) || (std::equal(b, b + 12, mapped) && b[12] == 127);
}

// 127.0.0.1:port in the address's own family (IPv4-mapped for IPv6, which reaches the IPv4
// listener), so that the socket libcurl asked for still fits.
void point_at_loopback(curl_sockaddr* addr, uint16_t port) {
  if (addr->family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr->addr);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr->addr);
    in6->sin6_addr = in6addr_any;
    in6->sin6_addr.s6_addr[10] = in6->sin6_addr.s6_addr[11] = 0xff;
    in6->sin6_addr.s6_addr[12] = 127;
    in6->sin6_addr.s6_addr[15] = 1;
    in6->sin6_port = htons(port);
    in6->sin6_scope_id = 0;
  }
}
#endif

}  // namespace

// The pointer leads into `headers` and holds only until that vector changes.
const std::string* ResponseHead::find(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (core::ascii_iequals(k, name)) return &v;
  return nullptr;
}

std::optional<uint64_t> ResponseHead::content_length() const {
  const std::string* v = find("content-length");
  // At most 19 digits: the largest such number, 9999999999999999999, is still below 2^64, so
  // stoull cannot overflow. Signs, blanks and lists such as "10, 10" give nullopt.
  if (!v || v->empty() || v->size() > 19 || v->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(*v);
}

std::optional<std::string> visible_content_type(const ResponseHead& head) {
  const std::string* v = head.find("content-type");
  if (!v) return std::nullopt;
  // Read as unsigned char so that bytes from 0x80 up compare as above 0x7e, not as negative
  // numbers. A header that is present but empty gives an empty string, not nullopt.
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return *v;
}

// What the callbacks share during one perform(). The callback pointers are borrowed from
// perform()'s arguments and must not be used once it has returned.
struct Transfer::State {
  const std::function<HeadDecision(const ResponseHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  const std::function<bool(std::string&)>* on_read = nullptr;
  CancelCell* cancel = nullptr;
  bool check_addresses = false;
  bool reached_public = false;
#ifdef VELMORA_TEST_HOOKS
  const std::function<std::optional<uint16_t>(const sockaddr*)>* stand_in = nullptr;
#endif
  bool whole_reads = false;
  std::string batch;             // body bytes of the current read, when whole_reads
  uintptr_t last_piece = 0;      // where the client's last piece of body began
  std::chrono::milliseconds idle_timeout{0};

  ResponseHead head;
  // True from a status line to the blank line that ends its headers; header lines outside that
  // span are ignored.
  bool in_response = false;
  bool head_complete = false;

  bool cancelled = false;
  bool stopped = false;
  bool callback_failed = false;
  bool idle_expired = false;
  // Set as soon as one address is refused, though libcurl may still connect to another one of the
  // same host.
  bool blocked_address = false;

  // Starts at -1, which no real counter equals, so the first progress call counts as activity.
  curl_off_t last_dl = -1, last_ul = -1;
  Clock::time_point last_activity = Clock::now();
  char errbuf[CURL_ERROR_SIZE] = {0};
};

namespace {
// libcurl's global setup runs once per process, even when several threads create their first
// Transfer together.
CURL* new_easy() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}
}  // namespace

Transfer::Transfer(std::string_view trust_pem) : trust_pem_(trust_pem), easy_(new_easy()), multi_(curl_multi_init()) {}

Transfer::~Transfer() {
  // The waker holds the bare multi handle, so it is taken out of the cell before that handle is
  // freed. `state_` is destroyed only after this body, so the pointers libcurl holds into it stay
  // valid during the cleanup.
  if (cancel_) cancel_->set_waker({});
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
}

// Call it between transfers: perform() copies the bare cell pointer into State, and a change
// during a transfer would leave that pointer behind. A null cell ends the watching.
void Transfer::watch(std::shared_ptr<CancelCell> cell) {
  if (cancel_) cancel_->set_waker({});
  cancel_ = std::move(cell);
  if (cancel_) {
    CURLM* m = multi_;
    // curl_multi_wakeup may be called from another thread; it makes the curl_multi_poll in
    // perform() return at once.
    cancel_->set_waker([m] { curl_multi_wakeup(m); });
  }
}

// libcurl calls this once per complete header line, and any return value other than the line's
// length aborts the transfer. A status line opens a head, the following lines fill it, and the
// blank line closes it and asks on_head.
size_t Transfer::header_cb(char* data, size_t size, size_t n, void* self) {
  auto* st = static_cast<State*>(self);
  const size_t len = size * n;
  std::string_view line(data, len);
  st->last_activity = Clock::now();
  if (st->head_complete) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    // Starting afresh drops the headers of an interim response that came before.
    st->head = ResponseHead{};
    st->in_response = true;
    size_t sp = line.find(' ');
    // Three characters must follow the space. In "HTTP/1.1 204 No Content" the space is at 8 and
    // the digits at 9 to 11, so the code grows 2, 20, 204. A short line or a non-digit leaves
    // status 0.
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      unsigned code = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') {
          code = 0;
          break;
        }
        code = code * 10 + unsigned(c - '0');
      }
      st->head.status = uint16_t(code);
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (!st->in_response) return len;
    st->in_response = false;
    // The head stays open for the next status line: after a 103 and then a 200, on_head is called
    // once, with the 200.
    if (st->head.status >= 100 && st->head.status < 200) return len;  // interim response
    // Set before on_head runs, so a stopped or failed transfer also reports a complete head.
    st->head_complete = true;
    HeadDecision d = (*st->on_head)(st->head);
    if (d == HeadDecision::Stop) {
      st->stopped = true;
      // A line is never empty here, so 0 differs from its length and makes libcurl abort; the flag
      // tells perform() that this was a choice and not a write error.
      return 0;
    }
    if (d == HeadDecision::Fail) {
      st->callback_failed = true;
      return 0;
    }
    return len;
  }
  if (!st->in_response) return len;
  // A folded header line continues the previous value, joined by one space: "a" followed by " b"
  // becomes "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !st->head.headers.empty()) {
    auto& value = st->head.headers.back().second;
    std::string_view more = trim_ows(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value.append(more);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  st->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

bool Transfer::hand_read(State* st) {
  const bool ok = st->on_read ? (*st->on_read)(st->batch) : (*st->on_data)(st->batch);
  // Also after a failure or when on_read moved the bytes out, as a moved-from string has no
  // guaranteed content.
  st->batch.clear();
  return ok;
}

size_t Transfer::write_cb(char* data, size_t size, size_t n, void* self) {
  auto* st = static_cast<State*>(self);
  const size_t len = size * n;
  st->last_activity = Clock::now();
  if (st->cancel && st->cancel->stop_requested()) {
    st->cancelled = true;
    return 0;
  }
  if (st->whole_reads) {
    // The client cuts a read into pieces of at most 16 KiB (and at chunk boundaries), all
    // taken from its read buffer in ascending order; each read fills that buffer from its
    // start again. A piece that does not lie above the previous one therefore begins a new
    // read, and what was gathered so far is one whole read.
    const auto at = reinterpret_cast<uintptr_t>(data);
    // Pieces at buffer offsets 0, 16384 and 32768 gather into one batch; the next one at offset 0
    // is not above 32768, so the batch is handed over before that piece is stored. The size is
    // tested before appending, so a batch can pass kBatchLimit by up to one piece.
    if (!st->batch.empty() && (at <= st->last_piece || st->batch.size() >= kBatchLimit) && !hand_read(st)) {
      st->callback_failed = true;
      return 0;
    }
    // A read taken away leaves no buffer: room for a whole one at once, not grown piece by piece.
    if (st->batch.capacity() < kReadBuffer) st->batch.reserve(kReadBuffer);
    st->last_piece = at;
    st->batch.append(data, len);
    return len;
  }
  // The view points into libcurl's buffer and is valid only during this call.
  if (!(*st->on_data)(std::string_view(data, len))) {
    st->callback_failed = true;
    return 0;
  }
  return len;
}

// Returning nonzero aborts the transfer. The idle clock starts when State is created, so a slow
// lookup or connect counts as silence too, while sent bytes count as activity just like received
// ones.
int Transfer::progress_cb(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* st = static_cast<State*>(self);
  if (st->cancel && st->cancel->stop_requested()) {
    st->cancelled = true;
    return 1;
  }
  const auto now = Clock::now();
  if (dlnow != st->last_dl || ulnow != st->last_ul) {
    st->last_dl = dlnow;
    st->last_ul = ulnow;
    st->last_activity = now;
  }
  if (st->idle_timeout.count() > 0 && now - st->last_activity > st->idle_timeout) {
    st->idle_expired = true;
    return 1;
  }
  return 0;
}

// Runs after name resolution with the very address about to be connected to, so the rules apply to
// that and not to the host name. Through a proxy, it is the proxy's address.
curl_socket_t Transfer::open_socket_cb(void* self, curlsocktype purpose, curl_sockaddr* addr) {
  auto* st = static_cast<State*>(self);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const bool blocked = is_blocked_address(&addr->addr);
    if (blocked && st->check_addresses) {
      st->blocked_address = true;
      // Refuses this address only; libcurl goes on to the next one the host has.
      return CURL_SOCKET_BAD;
    }
    if (!blocked) st->reached_public = true;
#ifdef VELMORA_TEST_HOOKS
    if (st->stand_in && *st->stand_in && !is_loopback_address(&addr->addr)) {
      auto port = (*st->stand_in)(&addr->addr);
      if (!port) return CURL_SOCKET_BAD;
      point_at_loopback(addr, *port);
    }
#endif
  }
  // Close-on-exec keeps child processes from inheriting the connection. A failed socket() returns
  // -1, which is libcurl's bad-socket value.
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Blocks until the transfer ends. The request, its URL and body, and the callbacks must stay alive
// until then, since State and libcurl only point to them.
TransferOutcome Transfer::perform(const HopRequest& req, const std::function<HeadDecision(const ResponseHead&)>& on_head,
                                  const std::function<bool(std::string_view)>& on_data,
                                  const std::function<bool(std::string&)>* on_read) {
  TransferOutcome out;
  if (!easy_ || !multi_ || !req.url || !req.url->handle) {
    out.error = "failed to set up the HTTP client";
    return out;
  }
  if (cancel_ && cancel_->stop_requested()) {
    out.end = TransferEnd::Cancelled;
    return out;
  }
  state_ = std::make_unique<State>();
  State* st = state_.get();
  st->on_head = &on_head;
  st->on_data = &on_data;
  st->on_read = on_read;
  st->cancel = cancel_.get();
  st->check_addresses = req.check_addresses;
#ifdef VELMORA_TEST_HOOKS
  st->stand_in = &req.stand_in;
#endif
  st->whole_reads = req.whole_reads;
  st->idle_timeout = req.idle_timeout;

  // libcurl does not copy these lists, so they live until perform() returns, after the handle has
  // left the multi handle.
  SlistPtr headers = make_slist(req.header_lines);
  SlistPtr connect_to = make_slist(req.connect_to);
  SlistPtr resolve = make_slist(req.resolve);

  CURL* e = easy_;
  // Clears the options of the previous hop but keeps open connections, which a later hop may reuse
  // unless it sets fresh_connection.
  curl_easy_reset(e);
  curl_blob trust{const_cast<char*>(trust_pem_.data()), trust_pem_.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CURLU, req.url->handle.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect reaches on_head like any other response, and the caller decides on the next hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Only the given authorities: no CA file or folder of the system.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &trust);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &trust);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty string, unlike null, also keeps libcurl from taking a proxy from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, req.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // the proxy was already chosen for this URL
  // Without this, a proxy's reply to CONNECT would reach header_cb and be taken for the head of
  // the real response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, long(kReadBuffer));
  if (req.post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The explicit length lets the body hold zero bytes and spares it a terminator, which a
    // string_view does not promise.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, st);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, st);
  // libcurl calls the progress callback only when this is off, and the idle limit depends on that
  // callback.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_cb);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, st);
  // Always: the callback also notes whether a public address was reached.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket_cb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, st);
  if (req.fresh_connection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (req.total_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(req.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, st->errbuf);

  int poll_ms = 200;
  // A quarter of the idle limit, kept within 1 to 200 ms, so that progress_cb gets to run soon
  // after it passes: 400 gives 100, 2 gives 1 and 30000 gives 200.
  if (req.idle_timeout.count() > 0) poll_ms = int(std::clamp<int64_t>(req.idle_timeout.count() / 4, 1, 200));

  CURLcode code = CURLE_OK;
  bool finished = false;
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    out.error = "failed to start the HTTP transfer";
    return out;
  }
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      std::snprintf(st->errbuf, sizeof st->errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    // The client has read what the socket held: pass the last read on now, also when the
    // transfer has just ended or failed.
    if (!st->batch.empty()) {
      // Checked again so that no gathered bytes are handed over once a cancel has been asked for.
      if (cancel_ && cancel_->stop_requested()) {
        st->cancelled = true;
        break;
      }
      if (!hand_read(st)) {
        st->callback_failed = true;
        break;
      }
    }
    int queued = 0;
    // The message belongs to libcurl and does not outlast the handle's removal, so its result is
    // copied here.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (cancel_ && cancel_->stop_requested()) {
      st->cancelled = true;
      break;
    }
    // Returns early on socket activity or a wakeup. A wakeup sent just before this call is not
    // lost: it makes the poll return at once.
    curl_multi_poll(multi_, nullptr, 0, poll_ms, nullptr);
  }
  // Ends a transfer that was left midway, so no callback touches State or the lists afterwards.
  curl_multi_remove_handle(multi_, e);

  out.head_complete = st->head_complete;
  out.reached_public = st->reached_public;
  // The flags come first because an abort by a callback looks like an ordinary error in `code`: a
  // stop at a redirect shows up as a write error. A refused address decides the outcome only if no
  // head arrived, since another address may have answered.
  if (st->cancelled) out.end = TransferEnd::Cancelled;
  else if (st->stopped) out.end = TransferEnd::Stopped;
  else if (st->callback_failed) out.end = TransferEnd::CallbackFailed;
  else if (st->idle_expired) {
    out.end = TransferEnd::TimedOut;
    out.error = "operation timed out: no data received for " + std::to_string(req.idle_timeout.count() / 1000) +
                " seconds";
  } else if (finished && code == CURLE_OK) out.end = TransferEnd::Complete;
  else if (st->blocked_address && !st->head_complete) out.end = TransferEnd::AddressBlocked;
  else {
    out.end = code == CURLE_OPERATION_TIMEDOUT ? TransferEnd::TimedOut : TransferEnd::Failed;
    // The error buffer names the particular cause; the general text for the code serves when
    // libcurl left the buffer empty.
    out.error = st->errbuf[0] ? std::string(st->errbuf) : std::string(curl_easy_strerror(code));
    if (!finished && out.error.empty()) out.error = "the HTTP transfer ended unexpectedly";
  }
  return out;
}

}  // namespace velmora::http_bridge
