#include "http_bridge/bridge.hpp"

#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "velmora/core/text.hpp"
#include "velmora/core/web_roots.hpp"
#include "http_bridge/fetch_rules.hpp"
#include "http_bridge/transfer.hpp"
#include "http_bridge/url.hpp"
#include "http_bridge/utf8_stream.hpp"

namespace velmora::http_bridge {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

bool is_tchar(unsigned char c) {
  // Not strchr: it finds the terminating NUL, which would let a NUL through to the wire.
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return core::ascii_lower(h.first) == name; });
}

// Names the transport sets itself; a caller's value could contradict the body actually sent.
bool transport_owned(std::string_view lower_name) { return lower_name == "content-length"; }

bool route_applies(const std::string& route, const ParsedUrl& url) {
  // HOST:PORT:TARGET...; an empty HOST or PORT matches any.
  size_t c1 = route.find(':');
  if (c1 == std::string::npos) return false;
  size_t c2 = route.find(':', c1 + 1);
  if (c2 == std::string::npos) return false;
  std::string host = core::ascii_lower(route.substr(0, c1));
  std::string port = route.substr(c1 + 1, c2 - c1 - 1);
  return (host.empty() || host == url.host) && (port.empty() || port == std::to_string(url.port));
}

bool routed(const HttpBridgeConfig& config, const ParsedUrl& url) {
  return std::any_of(config.routes.begin(), config.routes.end(), [&](const auto& r) { return route_applies(r, url); });
}

// Through a proxy the proxy connects for us: whether the name stands for a special address here.
bool proxied_name_blocked(const HttpBridgeConfig& config, const ParsedUrl& url) {
  if (!config.lookup) return false;
  for (const auto& ss : config.lookup(url.host))
    if (is_blocked_address(reinterpret_cast<const sockaddr*>(&ss))) return true;
  return false;
}

// Whether the server that answered a hop stood at a public address: a routed host (a test
// network profile's stand-in for a public one) counts as public; through a proxy, what the name
// stands for here (a name without an answer counts as public, which only makes the rules for
// where it may send us stricter); otherwise the address the connection went to.
bool answered_from_public(const HttpBridgeConfig& config, const ParsedUrl& url, const HopRequest& hop,
                          const TransferOutcome& outcome, bool is_routed) {
  if (is_routed) return true;
  if (hop.proxy.empty()) return outcome.reached_public;
  return !proxied_name_blocked(config, url);
}

// Hops after the first take a connection of their own, so that the address of each is judged
// (a connection left open by an earlier hop may have been opened under laxer rules).
void prepare_hop(const HttpBridgeConfig& config, HopRequest& hop, bool guarded, bool later_hop) {
  hop.check_addresses = guarded && hop.proxy.empty();
  hop.fresh_connection = later_hop;
#ifdef VELMORA_TEST_HOOKS
  hop.stand_in = config.stand_in;
#else
  (void)config;
#endif
}

// Channel messages keep their members in this order on the wire.
using OrderedJson = nlohmann::ordered_json;

OrderedJson started_event(const ResponseHead& head) {
  OrderedJson data = OrderedJson::object();
  data["status"] = head.status;
  auto ct = visible_content_type(head);
  data["contentType"] = ct ? OrderedJson(*ct) : OrderedJson(nullptr);
  OrderedJson event = OrderedJson::object();
  event["type"] = "started";
  event["data"] = std::move(data);
  return event;
}

OrderedJson chunk_event(std::string text) {
  OrderedJson event = OrderedJson::object();
  event["type"] = "chunk";
  event["data"] = std::move(text);
  return event;
}

bool is_post_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using HeadHandler = std::function<std::expected<void, std::string>(const ResponseHead&)>;
using DataHandler = std::function<std::expected<void, std::string>(std::string_view)>;
// A stream's reads, each as the string it was gathered in (the handler may take its bytes).
using ReadHandler = std::function<std::expected<void, std::string>(std::string&)>;

// The POST of both commands: follows redirects itself (at most max_post_redirects in a row),
// hands the final response's head and body pieces to the handlers.
std::expected<void, std::string> run_post(const HttpBridgeConfig& config, const PostRequest& request,
                                          std::shared_ptr<CancelCell> cancel, bool streaming,
                                          const HeadHandler& on_final_head, const DataHandler& on_data,
                                          const ReadHandler* on_read = nullptr) {
  auto parsed = parse_url(request.url);
  if (!parsed) return std::unexpected(parsed.error());
  ParsedUrl url = std::move(*parsed);
  auto lines = header_lines(request.headers);
  if (!lines) return std::unexpected(lines.error());
  HeaderList headers = request.headers;

  Transfer transfer(config.trust_pem);
  if (cancel) transfer.watch(cancel);
  const auto deadline = Clock::now() + config.post_timeout;
  bool post = true;
  std::string_view body = request.body;

  // The page's own URL goes wherever it names; a redirect that a server at a public address
  // sends may not lead to a loopback, private or other special address (the remote's reply
  // must not choose a local service), also not through a name that stands for one.
  bool from_public = false;
  for (int redirects = 0;;) {
    auto caller_lines = header_lines(headers);
    if (!caller_lines) return std::unexpected(caller_lines.error());
    HopRequest hop;
    hop.url = &url;
    hop.post = post;
    hop.body = body;
    // No headers of the bridge's own: switch off the ones the client would add.
    if (!has_header(headers, "accept")) hop.header_lines.push_back("Accept:");
    if (!has_header(headers, "expect")) hop.header_lines.push_back("Expect:");
    if (post && !has_header(headers, "content-type")) hop.header_lines.push_back("Content-Type:");
    hop.header_lines.insert(hop.header_lines.end(), caller_lines->begin(), caller_lines->end());
    hop.proxy = proxy_for(url.scheme, url.host, config.env);
    hop.connect_to = config.routes;
    hop.resolve = config.resolve;
    const bool is_routed = routed(config, url);
    const bool guarded = from_public && !is_routed;
    prepare_hop(config, hop, guarded, redirects > 0);
    if (guarded && !hop.proxy.empty() && proxied_name_blocked(config, url))
      return std::unexpected(std::string(kRedirectBlocked));
    if (streaming) {
      hop.whole_reads = true;
      hop.idle_timeout = config.stream_idle_timeout;
    } else if (config.post_timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected("operation timed out after " + std::to_string(config.post_timeout.count()) + " milliseconds");
      hop.total_timeout = left;
    }

    std::optional<ParsedUrl> next;
    uint16_t redirect_status = 0;
    std::string failure;
    auto head_cb = [&](const ResponseHead& head) {
      if (is_post_redirect(head.status)) {
        if (const std::string* loc = head.find("location")) {
          if (auto joined = join_url(url, *loc)) {
            next = std::move(*joined);
            redirect_status = head.status;
            return HeadDecision::Stop;
          }
        }
      }
      if (auto r = on_final_head(head); !r) {
        failure = r.error();
        return HeadDecision::Fail;
      }
      return HeadDecision::Read;
    };
    auto data_cb = [&](std::string_view piece) {
      if (auto r = on_data(piece); !r) {
        failure = r.error();
        return false;
      }
      return true;
    };
    const std::function<bool(std::string&)> read_cb = [&](std::string& read) {
      if (auto r = (*on_read)(read); !r) {
        failure = r.error();
        return false;
      }
      return true;
    };
    TransferOutcome outcome = transfer.perform(hop, head_cb, data_cb, on_read ? &read_cb : nullptr);
    switch (outcome.end) {
      case TransferEnd::Complete:
        return {};
      case TransferEnd::Cancelled:
        return std::unexpected(std::string(kAborted));
      case TransferEnd::CallbackFailed:
        return std::unexpected(failure);
      case TransferEnd::TimedOut:
      case TransferEnd::Failed:
        return std::unexpected(outcome.error);
      case TransferEnd::AddressBlocked:
        return std::unexpected(std::string(guarded ? kRedirectBlocked : "could not connect to the server"));
      case TransferEnd::Stopped:
        break;
    }
    from_public = from_public || answered_from_public(config, url, hop, outcome, is_routed);
    if (++redirects > config.max_post_redirects)
      return std::unexpected("too many redirects (more than " + std::to_string(config.max_post_redirects) + ")");
    if (redirect_status == 301 || redirect_status == 302 || redirect_status == 303) {
      // As browsers do: the next request is a GET without the body and its framing headers.
      post = false;
      body = {};
      std::erase_if(headers, [](const auto& h) {
        auto n = core::ascii_lower(h.first);
        return n == "content-type" || n == "content-encoding" || n == "transfer-encoding";
      });
    }
    if (next->host != url.host || next->port != url.port) {
      // Credentials stay with the host they were meant for.
      std::erase_if(headers, [](const auto& h) {
        auto n = core::ascii_lower(h.first);
        return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "cookie2" ||
               n == "www-authenticate";
      });
    }
    url = std::move(*next);
  }
}

}  // namespace

AddressLookup system_address_lookup() {
  return [](const std::string& host) {
    std::vector<sockaddr_storage> out;
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, p->ai_addr, std::min<size_t>(p->ai_addrlen, sizeof ss));
      out.push_back(ss);
    }
    freeaddrinfo(res);
    return out;
  };
}

HttpBridgeConfig HttpBridgeConfig::production() {
  HttpBridgeConfig c;
  c.trust_pem = std::string(core::web_roots_pem());
  c.env = process_environment();
  c.lookup = system_address_lookup();
  return c;
}

std::expected<std::vector<std::string>, std::string> header_lines(const HeaderList& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
      return std::unexpected("builder error: invalid HTTP header name `" + name + "`");
    for (unsigned char c : value)
      if (c != '\t' && (c < 0x20 || c == 0x7f))
        return std::unexpected("builder error: invalid HTTP header value for `" + name + "`");
    if (transport_owned(core::ascii_lower(name))) continue;
    out.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  return out;
}

std::expected<PostResponse, std::string> http_post(const HttpBridgeConfig& config, const PostRequest& request) {
  PostResponse response;
  std::string raw;
  auto r = run_post(
      config, request, nullptr, false,
      [&](const ResponseHead& head) -> std::expected<void, std::string> {
        response.status = head.status;
        response.content_type = visible_content_type(head);
        if (auto declared = head.content_length(); declared && *declared > kMaxPostReplyBytes)
          return std::unexpected(std::string(kResponseTooLarge));
        return {};
      },
      [&](std::string_view piece) -> std::expected<void, std::string> {
        // Counted while it arrives: the transfer stops at the first byte over the ceiling.
        if (raw.size() + piece.size() > kMaxPostReplyBytes) return std::unexpected(std::string(kResponseTooLarge));
        raw.append(piece);
        return {};
      });
  if (!r) return std::unexpected(r.error());
  response.body = decode_utf8_lossy(raw);
  return response;
}

std::expected<void, std::string> http_post_stream(const HttpBridgeConfig& config, const PostRequest& request,
                                                  std::string_view request_id, const EventSink& send) {
  const std::string id(core::trim_unicode(request_id));
  if (id.empty()) return std::unexpected(std::string(kRequestIdRequired));
  auto cell = config.cancellations->register_stream(id);
  if (!cell) return std::unexpected(cell.error());
  StreamRegistration registration(*config.cancellations, id);

  Utf8ChunkSplitter splitter;
  // Each read's bytes become its chunk's text where they were gathered.
  const ReadHandler on_read = [&](std::string& read) -> std::expected<void, std::string> {
    auto out = splitter.push(std::move(read));
    if (!out.text.empty()) {
      if (auto s = send(chunk_event(std::move(out.text))); !s) return s;
    }
    if (out.malformed) return std::unexpected(std::string(kInvalidUtf8));
    return {};
  };
  auto r = run_post(
      config, request, *cell, true, [&](const ResponseHead& head) { return send(started_event(head)); },
      [&](std::string_view piece) {
        std::string read(piece);
        return on_read(read);
      },
      &on_read);
  if (!r) return r;
  if (std::string tail = splitter.finish(); !tail.empty()) {
    if (auto s = send(chunk_event(std::move(tail))); !s) return s;
  }
  return send(Json{{"type", "done"}});
}

void http_post_stream_cancel(const HttpBridgeConfig& config, std::string_view request_id) {
  const std::string id(core::trim_unicode(request_id));
  if (id.empty()) return;
  config.cancellations->cancel(id);
}

uint64_t effective_max_bytes(std::optional<uint64_t> given) {
  if (!given) return kDefaultMaxBytes;
  return std::clamp<uint64_t>(*given, 8'192, 16'000'000);
}

uint64_t effective_timeout_ms(std::optional<uint64_t> given) {
  if (!given) return kDefaultTimeoutMs;
  return std::clamp<uint64_t>(*given, 2'000, 30'000);
}

std::expected<GetResponse, std::string> http_get(const HttpBridgeConfig& config, const GetRequest& request) {
  const uint64_t max_bytes = effective_max_bytes(request.max_bytes);
  const auto time_limit = std::chrono::milliseconds(effective_timeout_ms(request.timeout_ms));
  const bool allow_private = request.allow_private;
  auto caller_lines = header_lines(request.headers);
  if (!caller_lines) return std::unexpected(caller_lines.error());

  Transfer transfer(config.trust_pem);
  std::string current = request.url;
  std::string first_origin;
  // allowPrivate covers the URL the caller gave and what a local server it reached sends it
  // on to; a hop that a server at a public address chose is held to every rule (port, host,
  // connected address), so that a public page cannot send the fetch to a local service.
  bool from_public = false;
  for (int requests = 0;; ++requests) {
    if (requests > config.max_get_redirects) return std::unexpected(std::string(kRedirectBlocked));
    const bool lax = allow_private && !from_public;
    auto checked = validate_fetch_url(current, lax);
    if (!checked) return std::unexpected(checked.error());
    ParsedUrl url = std::move(*checked);
    if (requests == 0) first_origin = origin_of(url);

    HopRequest hop;
    hop.url = &url;
    hop.post = false;
    hop.header_lines = {"Accept: */*", "User-Agent: " + config.user_agent};
    // The caller's headers (keys, tokens) go only to the origin they were given for.
    if (origin_of(url) == first_origin)
      hop.header_lines.insert(hop.header_lines.end(), caller_lines->begin(), caller_lines->end());
    hop.proxy = proxy_for(url.scheme, url.host, config.env);
    hop.connect_to = config.routes;
    hop.resolve = config.resolve;
    hop.total_timeout = time_limit;
    const bool is_routed = routed(config, url);
    const bool guarded = !lax && !is_routed;
    prepare_hop(config, hop, guarded, requests > 0);
    if (guarded && !hop.proxy.empty() && proxied_name_blocked(config, url))
      return std::unexpected(std::string(kUrlNotAllowed));

    std::optional<std::string> location;
    bool redirect = false, too_large = false;
    GetResponse response;
    auto head_cb = [&](const ResponseHead& head) {
      if (head.status >= 300 && head.status <= 399) {
        redirect = true;
        if (const std::string* loc = head.find("location")) location = *loc;
        return HeadDecision::Stop;
      }
      response.status = head.status;
      response.content_type = visible_content_type(head);
      if (auto declared = head.content_length(); declared && *declared > max_bytes) {
        too_large = true;
        return HeadDecision::Fail;
      }
      return HeadDecision::Read;
    };
    auto data_cb = [&](std::string_view piece) {
      if (response.body.size() + piece.size() > max_bytes) {
        too_large = true;
        return false;
      }
      response.body.append(piece);
      return true;
    };
    TransferOutcome outcome = transfer.perform(hop, head_cb, data_cb);
    switch (outcome.end) {
      case TransferEnd::Complete:
        return response;
      case TransferEnd::CallbackFailed:
        if (too_large) return std::unexpected(std::string(kResponseTooLarge));
        return std::unexpected(std::string("the response could not be read"));
      case TransferEnd::AddressBlocked:
        return std::unexpected(std::string(kUrlNotAllowed));
      case TransferEnd::TimedOut:
        if (!outcome.head_complete) return std::unexpected(std::string(kTimeout));
        return std::unexpected(outcome.error);
      case TransferEnd::Cancelled:
        return std::unexpected(std::string(kAborted));
      case TransferEnd::Failed:
        return std::unexpected(outcome.error);
      case TransferEnd::Stopped:
        break;
    }
    if (!redirect || !location) return std::unexpected(std::string(kRedirectBlocked));
    from_public = from_public || answered_from_public(config, url, hop, outcome, is_routed);
    for (unsigned char c : *location)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::unexpected(std::string(kRedirectBlocked));
    auto next = resolve_redirect(url, *location);
    if (!next) return std::unexpected(next.error());
    current = *next;
  }
}

}  // namespace velmora::http_bridge
