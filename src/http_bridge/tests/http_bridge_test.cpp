// The four HTTP-bridge commands through the command dispatcher, against loopback fakes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <condition_variable>
#include <future>
#include <map>

#include "fakes/loopback_http.hpp"
#include "fakes/server_pki.hpp"
#include "bridge/bridge.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/core/web_roots.hpp"
#include "http_bridge/commands.hpp"

using namespace velmora;
using namespace velmora::bridge;
using fakes::FakeConnection;
using fakes::FakeRequest;
using fakes::LoopbackHttpServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// Channel messages as the page would get them, in order; can be told to refuse delivery.
class RecordingSink : public ChannelSink {
 public:
  // Called while a stream runs, possibly on another thread than the test's, hence the lock. The
  // channel id is ignored, so one sink serves whatever channel number a test names.
  std::expected<void, std::string> deliver(uint64_t, const nlohmann::ordered_json& message) override {
    std::lock_guard lock(mutex_);
    // A refused message is not stored, so the count stays where it is and later messages are
    // refused too. With refuse_from(1) the first message finds a count of 0 and passes, and the
    // second finds 1 and fails.
    if (refuse_from_ && messages_.size() >= *refuse_from_) return std::unexpected("the page has gone");
    messages_.push_back(message);
    // The text is taken from the ordered message as it was delivered, so a test can check the
    // order of members whatever order the Json copy keeps.
    texts_.push_back(message.dump());
    cv_.notify_all();
    return {};
  }
  std::vector<Json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // As written to the page, members in their order.
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // Waits until at least n messages have been stored in total, not n new ones, and gives false
  // when the time runs out. Tests use it to act at a known point in a running stream.
  bool wait_for(size_t n, int ms = 5000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return messages_.size() >= n; });
  }
  // Written without the lock, so set it before starting the command that will deliver.
  void refuse_from(size_t n) { refuse_from_ = n; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> messages_;
  std::vector<std::string> texts_;
  std::optional<size_t> refuse_from_;
};

// One bridge with its own configuration, environment, cancellation tables and sink, so tests do
// not affect one another. The dispatcher is declared last and is therefore destroyed first, while
// the app handle, the states and the tables it works with still exist. The object must stay at its
// address, because the environment lookup captures `this` and the configuration points to
// `tables`.
struct Bridge {
  std::shared_ptr<http_bridge::HttpBridgeConfig> config = std::make_shared<http_bridge::HttpBridgeConfig>();
  http_bridge::StreamCancellations tables;
  std::map<std::string, std::string> env;
  AppHandle app{"app.velmora.test", "Velmora", "0.28.1", std::nullopt, std::nullopt, std::nullopt};
  StateTable states;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<Dispatcher> dispatcher;

  Bridge() {
    config->trust_pem = std::string(core::web_roots_pem());
    // Reads the map at the time of the call, so a test can change `env` between two commands and
    // the second sees the new value. The real process environment plays no part.
    config->env = [this](const char* n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Finds no address for any name, so a test that depends on this lookup has to put its own in
    // place, as the proxy test for GET does.
    config->lookup = [](const std::string&) { return std::vector<sockaddr_storage>{}; };
    config->cancellations = &tables;
  }

  // Starts a command; the future holds its reply.
  std::future<CommandResult> start(const std::string& name, Json args) {
    // The dispatcher is built at the first command. The configuration is shared with the
    // registered commands and not copied here, so a test can go on changing it afterwards, as the
    // proxy test does with `routes`.
    if (!dispatcher) {
      CommandTable table;
      http_bridge::register_commands(table, config);
      dispatcher = std::make_unique<Dispatcher>(std::move(table), &app, &states);
    }
    // The reply may come after this function has returned, so the promise is owned jointly with
    // the callback. The callback has to run once: a second set_value would throw, and with none
    // the future would never become ready.
    auto p = std::make_shared<std::promise<CommandResult>>();
    auto f = p->get_future();
    EXPECT_TRUE(dispatcher->dispatch({name, std::move(args), sink, [p](CommandResult r) { p->set_value(std::move(r)); }}));
    return f;
  }
  // Blocks until the reply is there. A test that must act while a command is running, to cancel it
  // for instance, uses start and keeps the future.
  CommandResult call(const std::string& name, Json args) { return start(name, std::move(args)).get(); }

  static Json post_args(const std::string& url, Json headers = Json::object(), std::string body = "{}") {
    return Json{{"req", Json{{"url", url}, {"headers", std::move(headers)}, {"body", std::move(body)}}}};
  }
  // Runs a whole stream and returns its final result; the events have by then gone to `sink`. The
  // id defaults to req-1, which is why several tests ask the tables about that name afterwards.
  CommandResult stream(const std::string& url, const std::string& id = "req-1", Json headers = Json::object()) {
    Json args = post_args(url, std::move(headers));
    args["requestId"] = id;
    args["onEvent"] = "__CHANNEL__:7";
    return call("vrim_client_http_post_stream", args);
  }
  CommandResult get(Json req) { return call("vrim_client_http_get", Json{{"req", std::move(req)}}); }
};

// The stream's events as text: "started 200 text/plain", "chunk ab", "done".
std::vector<std::string> events(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string type = m.at("type");
    if (type == "started") {
      const auto& d = m.at("data");
      out.push_back("started " + std::to_string(d.at("status").get<int>()) + " " +
                    (d.at("contentType").is_null() ? std::string("null") : d.at("contentType").get<std::string>()));
    } else if (type == "chunk") {
      out.push_back("chunk " + m.at("data").get<std::string>());
    } else {
      out.push_back(type);
    }
  }
  return out;
}

// Joins the text of the chunk events. Tests compare this where the number of chunks depends on how
// the network cut the body into reads.
std::string joined_chunks(const std::vector<Json>& messages) {
  std::string out;
  for (const auto& m : messages)
    if (m.at("type") == "chunk") out += m.at("data").get<std::string>();
  return out;
}

// Gives back the raw bytes of a GET reply. Text that is not valid base64 yields no value, and
// value() then throws and fails the test.
std::string decoded_body(const Json& get_result) {
  auto bytes = core::base64_decode(get_result.at("bodyBase64").get<std::string>()).value();
  return std::string(bytes.begin(), bytes.end());
}

// A small world of "public" and special hosts on one loopback fake: every connection to an
// address other than loopback is sent to the fake (the test build's stand-in) after the address
// rules have judged the address itself, so a rule that failed would show as a reply, never as
// traffic to another address. "/to?URL" redirects (307) to URL; "/ok" and "/echo" answer.
struct SpecialWorld {
  LoopbackHttpServer server{[](const FakeRequest& req, FakeConnection& c) {
    if (req.target.starts_with("/to?")) c.respond(307, "", {{"Location", req.target.substr(4)}});
    else if (req.target == "/echo") c.respond(200, req.method + " " + req.body);
    else c.respond(200, "fine");
  }};
  Bridge b;
  const std::string port = std::to_string(server.port());
  const std::string local = "http://127.0.0.1:" + port;
  const std::string pub = "http://93.184.216.34/to?";  // a public address that redirects

  // A URL and what comes of it: "200 <body>" or the error text.
  struct Case {
    std::string url;
    std::string expect;
  };

  SpecialWorld() {
    const uint16_t p = server.port();
    // The same port is returned whatever address is asked about, so the table rows can name
    // addresses that no test machine could reach and still get an answer when the rules let them
    // through.
    b.config->stand_in = [p](const sockaddr*) { return std::optional<uint16_t>(p); };
    // Entries read name, port, address. loop-name.test is listed twice because the rows use it
    // both with port 80 and with the fake's own port, and an entry holds for the one port it
    // names.
    b.config->resolve = {"public-name.test:80:93.184.216.34", "cgnat.test:80:100.64.0.1", "bench.test:80:198.18.0.1",
                         "site.test:80:[fec0::1]",            "loop-name.test:80:127.0.0.1",
                         "loop-name.test:" + port + ":127.0.0.1"};
  }
  // "200 fine", or the error text.
  std::string get(const std::string& url, bool allow_private) {
    auto r = b.get(Json{{"url", url}, {"allowPrivate", allow_private}});
    return r ? std::to_string((*r)["status"].get<int>()) + " " + decoded_body(*r) : r.error();
  }
  std::string post(const std::string& url) {
    auto r = b.call("vrim_client_http_post", Bridge::post_args(url, Json::object(), "B"));
    return r ? std::to_string((*r)["status"].get<int>()) + " " + (*r)["body"].get<std::string>() : r.error();
  }
  // Counts requests by their exact target. Redirecting hops have targets that begin with "/to?",
  // so asking for "/ok" or "/echo" counts arrivals at the final place and leaves out the hops on
  // the way.
  size_t answered(const std::string& target) {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == target;
    return n;
  }
};

}  // namespace

TEST(HttpPost, SendsOnlyTheCallersHeadersAndReturnsAnyStatus) {
  LoopbackHttpServer server([](const FakeRequest& req, FakeConnection& c) {
    // The reply holds one valid two-byte character and one byte, 0xFF, that cannot occur in UTF-8.
    // The valid one must come back unchanged and the other as U+FFFD, which is the three bytes EF
    // BF BD in the expected body.
    c.respond(req.target == "/missing" ? 404 : 201, "r\xC3\xA9ponse \xFF!", {{"Content-Type", "text/plain; charset=utf-8"}});
  });
  Bridge b;
  auto r = b.call("vrim_client_http_post",
                  Bridge::post_args(server.url("/api/chat"), Json{{"Authorization", "Bearer t"}, {"X-Dup", "1"}, {"x-dup", "2"}},
                                    "{\"\xC3\xA9\":1}"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], 201);
  EXPECT_EQ((*r)["contentType"], "text/plain; charset=utf-8");
  EXPECT_EQ((*r)["body"], "r\xC3\xA9ponse \xEF\xBF\xBD!");

  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "{\"\xC3\xA9\":1}");
  EXPECT_EQ(*req.header("Authorization"), "Bearer t");
  // The two names differ only in case. They are separate JSON keys, and both must reach the server
  // as separate header lines rather than the later replacing the earlier.
  EXPECT_EQ(req.count("X-Dup"), 2u);
  // Headers that an HTTP client may add by itself. The caller gave none of them, so none may
  // appear, not even a content type for the JSON body.
  for (const char* absent : {"Accept", "Content-Type", "Expect", "User-Agent"})
    EXPECT_EQ(req.header(absent), nullptr) << absent;

  // An HTTP error status is a successful command: the caller gets the status and judges it.
  // Failures are kept for requests that brought no usable reply.
  auto missing = b.call("vrim_client_http_post", Bridge::post_args(server.url("/missing")));
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["status"], 404);
}

TEST(HttpPost, ContentTypeRule) {
  struct Case {
    std::optional<std::string> header;
    Json expected;
  };
  // An absent header gives null while an empty one gives an empty string, so the two stay
  // distinguishable. A tab inside the value is kept, and a value with non-ASCII bytes is reported
  // as null instead of being converted.
  const Case cases[] = {
      {std::nullopt, nullptr},
      {"", ""},
      {"application/json; charset=utf-8", "application/json; charset=utf-8"},
      {"text/plain;\tq=1", "text/plain;\tq=1"},
      {"text/\xC3\xA9", nullptr},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server([&](const FakeRequest&, FakeConnection& conn) {
      Headers h;
      if (c.header) h.emplace_back("Content-Type", *c.header);
      conn.respond(200, "x", h);
    });
    Bridge b;
    auto r = b.call("vrim_client_http_post", Bridge::post_args(server.url()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["contentType"], c.expected) << c.header.value_or("(absent)");
  }
}

TEST(HttpPost, RedirectsKeepOrDropTheBodyAndCredentialsStayWithTheirHost) {
  // A second fake on its own port stands for another host: following a redirect to it must drop
  // the Authorization header, while redirects within the first server keep it.
  LoopbackHttpServer other([](const FakeRequest& req, FakeConnection& c) { c.respond(200, req.method + " " + req.body); });
  LoopbackHttpServer server([&](const FakeRequest& req, FakeConnection& c) {
    if (req.target == "/307") c.respond(307, "", {{"Location", "/echo"}});
    else if (req.target == "/303") c.respond(303, "", {{"Location", "/echo"}});
    else if (req.target == "/away") c.respond(308, "", {{"Location", other.url("/x")}});
    else if (req.target.starts_with("/loop")) c.respond(302, "", {{"Location", "/loop"}});
    else c.respond(200, req.method + " " + req.body);
  });
  Bridge b;
  auto body_of = [&](const std::string& path) {
    auto r = b.call("vrim_client_http_post", Bridge::post_args(server.url(path), Json{{"Authorization", "Bearer t"}}, "B"));
    EXPECT_TRUE(r) << path << ": " << r.error();
    return r ? (*r)["body"].get<std::string>() : std::string();
  };
  EXPECT_EQ(body_of("/307"), "POST B");
  // A 303 turns the POST into a GET without a body, so the echo is the method, the separating
  // space and nothing more. A 307 or 308 repeats the method and the body, as the rows around it
  // show.
  EXPECT_EQ(body_of("/303"), "GET ");
  EXPECT_EQ(body_of("/away"), "POST B");
  // The last request the first server saw is the one for /away, since the redirect left for the
  // other server. Comparing the two last requests shows the credential was sent to the first and
  // withheld from the second.
  EXPECT_EQ(*server.requests().back().header("Authorization"), "Bearer t");
  EXPECT_EQ(other.requests().back().header("Authorization"), nullptr);

  auto loop = b.call("vrim_client_http_post", Bridge::post_args(server.url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().find("too many redirects"), std::string::npos);
  size_t loop_requests = 0;
  for (const auto& r : server.requests()) loop_requests += r.target == "/loop";
  EXPECT_EQ(loop_requests, 11u);  // the first and ten redirects
}

// The page's own URL goes where it names and redirects are followed, but a redirect that a
// server at a public address sends may not lead to a loopback or private address, also not
// through a name that stands for one; nothing reaches the local service.
TEST(HttpPost, ARedirectFromAPublicAddressCannotReachALocalService) {
  SpecialWorld w;
  const std::string& pub = w.pub;
  // The first four rows succeed: an address the page names itself may be private, a local server
  // may redirect locally, and a public one may lead to another public name. The last row starts
  // locally, passes through a public server and returns; the public hop is what decides, so the
  // local start does not excuse it.
  const std::vector<SpecialWorld::Case> cases = {
      {w.local + "/echo", "200 POST B"},
      {w.local + "/to?" + w.local + "/echo", "200 POST B"},
      {"http://10.0.0.5/echo", "200 POST B"},
      {pub + "http://public-name.test/echo", "200 POST B"},
      {pub + w.local + "/echo", "redirect_blocked"},
      {pub + "http://loop-name.test:" + w.port + "/echo", "redirect_blocked"},
      {pub + "http://10.0.0.5/echo", "redirect_blocked"},
      {pub + "http://[::ffff:127.0.0.1]:" + w.port + "/echo", "redirect_blocked"},
      {w.local + "/to?" + pub + w.local + "/echo", "redirect_blocked"},
  };
  for (const auto& c : cases) {
    const size_t before = w.answered("/echo");
    EXPECT_EQ(w.post(c.url), c.expect) << c.url;
    // An allowed case must add one arrival at /echo and a blocked one none. This catches a request
    // that was sent and then reported as blocked, which the error text alone would not show.
    EXPECT_EQ(w.answered("/echo"), before + (c.expect == "redirect_blocked" ? 0 : 1)) << c.url;
  }
  // The stream refuses it the same way, before any event.
  auto r = w.b.stream(pub + w.local + "/echo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "redirect_blocked");
  // No started event either: the caller must not see the status of a redirect that ends in a
  // refusal.
  EXPECT_TRUE(w.b.sink->messages().empty());
}

TEST(HttpPost, TransportFailuresAndLimitsAreTheClientsText) {
  Bridge b;
  // The limit is 300 ms while the server stays silent for 3 seconds, so the time limit must be
  // what ends the command.
  b.config->post_timeout = std::chrono::milliseconds(300);
  LoopbackHttpServer stall([](const FakeRequest&, FakeConnection& c) { c.pause_ms(3000); });
  auto timed_out = b.call("vrim_client_http_post", Bridge::post_args(stall.url()));
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();

  auto bad_url = b.call("vrim_client_http_post", Bridge::post_args("not a url"));
  ASSERT_FALSE(bad_url);
  EXPECT_FALSE(bad_url.error().empty());
  // The value carries a line break that would begin a second header line on the wire, so it has to
  // be refused before the request is written.
  auto bad_header = b.call("vrim_client_http_post", Bridge::post_args(stall.url(), Json{{"X-A", "1\r\nInjected: 1"}}));
  ASSERT_FALSE(bad_header);
  EXPECT_NE(bad_header.error().find("header"), std::string::npos);
  EXPECT_EQ(stall.connections(), 1u);  // neither of the two was sent

  // The record is sent as an array with two of its three values. The error comes from decoding the
  // arguments and says which argument of which command was at fault, so no URL is looked at.
  auto decode = b.call("vrim_client_http_post", Json{{"req", Json::array({"http://x/", Json::object()})}});
  ASSERT_FALSE(decode);
  EXPECT_EQ(decode.error(),
            "invalid args `req` for command `vrim_client_http_post`: invalid length 2, expected struct "
            "VrimHttpPostRequest with 3 elements");
  // This array has the right length and fails one level deeper, at a header whose value is a
  // number. The message names the value found and the type wanted.
  auto as_array = b.call("vrim_client_http_post", Json{{"req", Json::array({stall.url(), Json{{"X", 5}}, ""})}});
  ASSERT_FALSE(as_array);
  EXPECT_EQ(as_array.error(),
            "invalid args `req` for command `vrim_client_http_post`: invalid type: integer `5`, expected a string");
}

// The whole-reply POST holds at most the guarded GET's ceiling: exactly 16,000,000 bytes are
// returned, one more is refused before reading (a declared length) or as soon as it arrives.
TEST(HttpPost, TheReplyIsBoundedWithAndWithoutALength) {
  // Set by the fake's handler while the test waits in its own thread, hence atomic.
  std::atomic<bool> stopped_early{false};
  LoopbackHttpServer server([&](const FakeRequest& req, FakeConnection& c) {
    if (req.target == "/exact") {
      c.respond(200, std::string(16'000'000, 'a'));
    } else if (req.target == "/over") {
      c.respond(200, std::string(16'000'001, 'a'));
    } else {
      // No length announced, and chunked: 64 MiB unless the client stops reading.
      c.head(200, {{"Transfer-Encoding", req.target == "/chunked" ? "chunked" : "identity"}});
      std::string block(64 * 1024, 'z');
      // The chunk size line is hexadecimal: 10000 is 65,536, the 64 KiB of `block`. The two must
      // be changed together, or the framing breaks and the test would meet a malformed body
      // instead of a large one.
      std::string framed = (req.target == "/chunked" ? "10000\r\n" + block + "\r\n" : block);
      for (int i = 0; i < 1024; ++i) {
        // A failed write means the client has closed the connection. With 1,024 blocks still to
        // send this happens long before the end if the client stops at its limit, and that is what
        // the test wants to see.
        if (!c.write(framed)) {
          stopped_early = true;
          return;
        }
      }
      if (req.target == "/chunked") c.write("0\r\n\r\n");
    }
  });
  Bridge b;
  // Reports the size and not the body, so a failed comparison prints a short line instead of 16
  // million characters.
  auto post = [&](const char* target) {
    auto r = b.call("vrim_client_http_post", Bridge::post_args(server.url(target)));
    return r ? "body of " + std::to_string((*r)["body"].get<std::string>().size()) : r.error();
  };
  EXPECT_EQ(post("/exact"), "body of 16000000");
  EXPECT_EQ(post("/over"), "response_too_large");
  for (const char* target : {"/unframed", "/chunked"}) {
    // Cleared before each target, otherwise the success of the first would satisfy the check for
    // the second.
    stopped_early = false;
    EXPECT_EQ(post(target), "response_too_large") << target;
    // The command can return before the server notices the closed connection, so the flag is
    // polled for up to two seconds (200 times 10 ms) rather than read once.
    for (int i = 0; i < 200 && !stopped_early; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stopped_early.load()) << target;
  }
}

TEST(HttpPost, HttpsIsCheckedAgainstTheGivenRootsOnly) {
  auto pki = fakes::ServerPki::make();
  LoopbackHttpServer server([](const FakeRequest&, FakeConnection& c) { c.respond(200, "secure"); },
                            LoopbackHttpServer::Tls{pki.server_cert_pem, pki.server_key_pem});
  Bridge with_test_ca;
  // The configured roots are the whole of what is trusted: with the test CA the certificate is
  // accepted, and with the built-in roots below the same server is refused. The trust must be set
  // before the request is made.
  with_test_ca.config->trust_pem = pki.ca_cert_pem;
  auto ok = with_test_ca.call("vrim_client_http_post", Bridge::post_args(server.url()));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["body"], "secure");

  Bridge with_web_roots;  // the built-in roots do not know the test CA
  auto refused = with_web_roots.call("vrim_client_http_post", Bridge::post_args(server.url()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
}

TEST(HttpPost, ProxiesComeFromTheEnvironment) {
  LoopbackHttpServer proxy([](const FakeRequest& req, FakeConnection& c) { c.respond(200, "via proxy: " + req.target); });
  Bridge b;
  b.env["http_proxy"] = proxy.url();
  auto r = b.call("vrim_client_http_post", Bridge::post_args("http://models.test/api/chat"));
  ASSERT_TRUE(r) << r.error();
  // A proxy is sent the full URL as the request target, where a server addressed directly gets
  // just the path. The echoed target therefore proves which way the request went.
  EXPECT_EQ((*r)["body"], "via proxy: http://models.test/api/chat");
  // http_proxy stays set, so the second reply can be direct only because the exclusion list wins
  // over it. The name has no real address; the route added below sends it to the second fake.
  b.env["no_proxy"] = "models.test";
  LoopbackHttpServer direct([](const FakeRequest&, FakeConnection& c) { c.respond(200, "direct"); });
  b.config->routes = {"models.test:80:127.0.0.1:" + std::to_string(direct.port())};
  auto d = b.call("vrim_client_http_post", Bridge::post_args("http://models.test/api/chat"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ((*d)["body"], "direct");
}

TEST(HttpPostStream, EventsAndCharactersCutAtEverySplitPoint) {
  const std::string text = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!";
  // The text is 11 bytes: characters of one, two, three, four and one byte. The loop therefore
  // makes 12 runs, and cuts 0 and 11 leave one of the two writes empty. A cut at 2 falls inside
  // the second character, so the first chunk may hold just "h" and the rest has to wait for the
  // next read.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    LoopbackHttpServer server([&](const FakeRequest&, FakeConnection& c) {
      c.head(200, {{"Content-Type", "text/event-stream"}, {"Content-Length", std::to_string(text.size())}});
      c.write(text.substr(0, cut));
      // The pause lets the first part be read before the second is sent. Without it both would
      // mostly arrive in one read, and the split characters would not be put to the test.
      c.pause_ms(15);
      c.write(text.substr(cut));
    });
    Bridge b;
    auto r = b.stream(server.url());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    auto msgs = b.sink->messages();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(events(msgs).front(), "started 200 text/event-stream");
    EXPECT_EQ(events(msgs).back(), "done");
    // Members in the order the page reads them: type before data, status before contentType.
    const auto texts = b.sink->texts();
    EXPECT_EQ(texts.front(), R"({"type":"started","data":{"status":200,"contentType":"text/event-stream"}})");
    EXPECT_EQ(texts[1].rfind(R"({"type":"chunk","data":)", 0), 0u) << texts[1];
    EXPECT_EQ(joined_chunks(msgs), text) << "cut at " << cut;
    size_t chunks = 0;
    for (const auto& m : msgs) {
      if (m["type"] == "chunk") {
        ++chunks;
        // A read that completes no character must produce no event, so an empty chunk is an error
        // here.
        EXPECT_FALSE(m["data"].get<std::string>().empty());
      }
    }
    EXPECT_LE(chunks, 2u) << "two writes, so at most two reads; cut at " << cut;
  }
}

// A read is passed on whole: a chunked body whose hundred frames arrive together (one write of
// the server) gives one chunk event or two (when the head came in a read of its own), never one
// per frame or per line.
TEST(HttpPostStream, OneEventPerReadWhateverTheFramesAndLines) {
  std::string frames, text;
  for (int i = 0; i < 100; ++i) {
    std::string line = "data: {\"n\":" + std::to_string(i) + ",\"t\":\"\xC3\xA9\"}\n";
    text += line;
    char size[16];
    // A frame begins with its length in hexadecimal, counted in bytes. The line for 0 has 23
    // bytes, the accented letter taking two, so its size is written as 17.
    std::snprintf(size, sizeof size, "%zx", line.size());
    frames += std::string(size) + "\r\n" + line + "\r\n";
  }
  frames += "0\r\n\r\n";
  LoopbackHttpServer server([&](const FakeRequest&, FakeConnection& c) {
    c.head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
    // Gives the head time to be read by itself, so that the hundred frames can arrive together in
    // the read that follows.
    c.pause_ms(20);
    c.write(frames);
  });
  Bridge b;
  auto r = b.stream(server.url());
  ASSERT_TRUE(r) << r.error();
  auto msgs = b.sink->messages();
  EXPECT_EQ(joined_chunks(msgs), text);
  EXPECT_LE(msgs.size(), 4u) << "started, one or two chunks, done";
}

// The head is handed over with the read it came in, never held back for a body that has not
// come; a redirect's body (read with its head) never becomes a chunk of the stream.
TEST(HttpPostStream, TheHeadGoesOutAloneWhenNoBodyFollowsAndARedirectsBodyIsDropped) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LoopbackHttpServer server([&](const FakeRequest& req, FakeConnection& c) {
    if (req.target == "/moved") {
      c.respond(307, "moved away", {{"Location", "/final"}});
    } else if (req.target == "/final") {
      c.respond(200, "here", {{"Content-Type", "text/plain"}});
    } else {
      c.head(200, {{"Content-Type", "text/event-stream"}});
      // The wait is bounded, so the handler ends even when the test never releases it. Its 3
      // seconds must stay longer than the 2 seconds the test waits for the head: otherwise the
      // body could arrive in time and hide a head that was held back.
      released.wait_for(std::chrono::seconds(3));
      c.write("late");
    }
  });
  Bridge b;
  Json args = Bridge::post_args(server.url("/slow"));
  args["requestId"] = "slow";
  args["onEvent"] = "__CHANNEL__:1";
  auto pending = b.start("vrim_client_http_post_stream", args);
  const bool head_alone = b.sink->wait_for(1, 2000);
  // Released before the expectation is checked, so the server can finish the body and the pending
  // command ends in either case.
  release.set_value();
  EXPECT_TRUE(head_alone) << "the head waited for the body";
  ASSERT_TRUE(pending.get());
  EXPECT_EQ(events(b.sink->messages()), (std::vector<std::string>{"started 200 text/event-stream", "chunk late", "done"}));

  Bridge r;
  ASSERT_TRUE(r.stream(server.url("/moved"), "moved"));
  // Neither the 307 status nor its text may show: the stream starts with the final reply, and
  // "moved away" is dropped although it arrived together with the redirect's head.
  EXPECT_EQ(events(r.sink->messages()), (std::vector<std::string>{"started 200 text/plain", "chunk here", "done"}));
}

TEST(HttpPostStream, BodyEndingsAndErrorStatuses) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> events;
    std::optional<std::string> error;
  };
  // An incomplete character at the very end, 0xC3 alone, is held back until the body ends and then
  // goes out as U+FFFD in a chunk of its own. A byte that can never be valid, 0xFF, ends the
  // stream with an error: the text before it is delivered, what follows is not, and no done event
  // comes. The literal is split after 0xFF because "cd" would otherwise be read as part of the hex
  // escape.
  const Case cases[] = {
      {200, "", {"started 200 null", "done"}, std::nullopt},
      {200, "ok\xC3", {"started 200 null", "chunk ok", "chunk \xEF\xBF\xBD", "done"}, std::nullopt},
      {200, "ab\xFF" "cd", {"started 200 null", "chunk ab"}, "vrim_stream_invalid_utf8"},
      {404, "<html>nope</html>", {"started 404 null", "chunk <html>nope</html>", "done"}, std::nullopt},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server([&](const FakeRequest&, FakeConnection& conn) { conn.respond(c.status, c.body); });
    Bridge b;
    auto r = b.stream(server.url());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
    }
    EXPECT_EQ(events(b.sink->messages()), c.events) << c.body;
    // Whether the stream succeeded or failed, its id must be released; one left behind would make
    // a later cancel act on a stream that no longer exists.
    EXPECT_FALSE(b.tables.is_running("req-1"));
  }
}

TEST(HttpPostStream, BlankRequestIdIsRefusedBeforeAnyRequest) {
  LoopbackHttpServer server([](const FakeRequest&, FakeConnection& c) { c.respond(200, "x"); });
  Bridge b;
  for (const char* id : {"", "   ", "\xE2\x80\x83\t"}) {  // em space and tab
    auto r = b.stream(server.url(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "vrim_stream_request_id_required");
  }
  // Checked on the server as well as in the reply: the id is needed to cancel the stream, so
  // without one not even a connection may be opened.
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_TRUE(b.sink->messages().empty());
}

TEST(HttpPostStream, CancelBeforeStartOpensNoConnection) {
  LoopbackHttpServer server([](const FakeRequest&, FakeConnection& c) { c.respond(200, "x"); });
  Bridge b;
  // The cancel arrives first and with spaces around the id, while the stream names it without.
  // Both must be trimmed to the same key for the cancel to be found.
  ASSERT_TRUE(b.call("vrim_client_http_post_stream_cancel", Json{{"requestId", " early "}}));
  auto r = b.stream(server.url(), "early");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "aborted");
  EXPECT_EQ(server.connections(), 0u);
  // The remembered cancel is used up by the stream it stopped. If it stayed, the next stream with
  // this id would be stopped as well.
  EXPECT_FALSE(b.tables.is_pending("early"));
  EXPECT_FALSE(b.tables.is_running("early"));
  // Cancelling an empty id does nothing and never fails.
  auto empty = b.call("vrim_client_http_post_stream_cancel", Json{{"requestId", "  "}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(b.tables.pending_count(), 0u);
}

TEST(HttpPostStream, CancelMidStreamEndsWithAbortedAndClosesTheConnection) {
  std::promise<bool> client_closed;
  LoopbackHttpServer server([&](const FakeRequest&, FakeConnection& c) {
    c.head(200, {{"Content-Type", "text/plain"}});
    c.write("first");
    // The handler keeps the connection open and waits up to 10 seconds for the client to close it,
    // so the stream cannot end by itself and the cancel has to be what ends it.
    client_closed.set_value(c.wait_client_close(10'000));
  });
  Bridge b;
  Json args = Bridge::post_args(server.url());
  args["requestId"] = "live";
  args["onEvent"] = "__CHANNEL__:1";
  auto pending = b.start("vrim_client_http_post_stream", args);
  // Two messages are the started event and the first chunk. Waiting for both makes sure that the
  // cancel meets a stream that is running and has delivered text, not one still connecting.
  ASSERT_TRUE(b.sink->wait_for(2));
  EXPECT_TRUE(b.tables.is_running("live"));
  ASSERT_TRUE(b.call("vrim_client_http_post_stream_cancel", Json{{"requestId", "live"}}));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "aborted");
  EXPECT_EQ(events(b.sink->messages()), (std::vector<std::string>{"started 200 text/plain", "chunk first"}));
  // Blocks until the handler has finished its wait; true means the client really closed the
  // connection and did not merely stop reporting events.
  EXPECT_TRUE(client_closed.get_future().get());
  EXPECT_FALSE(b.tables.is_running("live"));
  // A cancel that found its stream leaves no pending mark, in contrast to the one below that comes
  // after the stream has gone.
  EXPECT_FALSE(b.tables.is_pending("live"));
  // A second cancel finds no stream and is remembered; a stream reusing the id stops at once.
  ASSERT_TRUE(b.call("vrim_client_http_post_stream_cancel", Json{{"requestId", "live"}}));
  EXPECT_TRUE(b.tables.is_pending("live"));
  // The stream must be stopped before it connects. A second request reaching this server would run
  // the handler again and set `client_closed` twice, which std::promise answers with an exception.
  EXPECT_EQ(b.stream(server.url(), "live").error(), "aborted");
}

TEST(HttpPostStream, IdleLimitEndsASilentStreamButNotALongLiveOne) {
  Bridge b;
  // The limit applies to silence, not to the whole stream. Ten writes 100 ms apart take about a
  // second, far more than either limit, yet no gap comes near 400 ms, so the first stream must
  // finish. The second sends one byte and then nothing for 5 seconds, and must be ended.
  b.config->stream_idle_timeout = std::chrono::milliseconds(400);
  b.config->post_timeout = std::chrono::milliseconds(300);  // never applied to streams
  LoopbackHttpServer live([](const FakeRequest&, FakeConnection& c) {
    c.head(200);
    for (int i = 0; i < 10; ++i) {
      c.write("x");
      if (!c.pause_ms(100)) return;
    }
  });
  auto ok = b.stream(live.url(), "live");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(joined_chunks(b.sink->messages()), "xxxxxxxxxx");

  LoopbackHttpServer silent([](const FakeRequest&, FakeConnection& c) {
    c.head(200);
    c.write("x");
    c.pause_ms(5000);
  });
  auto timed_out = b.stream(silent.url(), "silent");
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
}

TEST(HttpPostStream, UndeliverableEventFailsTheCommand) {
  LoopbackHttpServer server([](const FakeRequest&, FakeConnection& c) { c.respond(200, "abc"); });
  Bridge b;
  b.sink->refuse_from(1);  // started goes through, the first chunk does not
  auto r = b.stream(server.url());
  ASSERT_FALSE(r);
  // The sink's own text is the command's error, unchanged. The stream is given up at the first
  // event that cannot be delivered, and its id is released like after any other ending.
  EXPECT_EQ(r.error(), "the page has gone");
  EXPECT_FALSE(b.tables.is_running("req-1"));
}

// The guard, table style. Hosts that look public are sent to the fake through routes (a
// test network profile); "resolves.test" is a name that the resolver answers with 127.0.0.1.
TEST(HttpGet, GuardTable) {
  LoopbackHttpServer server([](const FakeRequest& req, FakeConnection& c) {
    const std::string& t = req.target;
    if (t == "/ok") c.respond(200, "fine", {{"Content-Type", "text/plain"}});
    else if (t == "/to-lan") c.respond(302, "", {{"Location", "http://192.168.1.1/admin"}});
    else if (t == "/to-mapped") c.respond(302, "", {{"Location", "http://[::ffff:127.0.0.1]/"}});
    else if (t == "/to-loopback-name") c.respond(301, "", {{"Location", "http://resolves.test/"}});
    else if (t == "/not-modified") c.respond(304, "");
    else if (t == "/bad-location") c.respond(302, "", {{"Location", "/caf\xC3\xA9"}});
    else if (t == "/missing") c.respond(404, "<h1>no</h1>", {{"Content-Type", "text/html"}});
    else if (t == "/abs") c.respond(302, "", {{"Location", "/b"}});
    else if (t == "/b") c.respond(200, "landed on /b");
    else if (t.starts_with("/hops/")) {
      // The number after the six characters of "/hops/" is how many redirects are still to come,
      // so "/hops/5" takes five before its answer. That is the most a GET follows: the same chain
      // started at 6 is blocked.
      int n = std::stoi(t.substr(6));
      if (n == 0) c.respond(200, "end");
      else c.respond(302, "", {{"Location", "/hops/" + std::to_string(n - 1)}});
    } else c.respond(500, "unexpected " + t);
  });
  Bridge b;
  const std::string port = std::to_string(server.port());
  // Both default ports are routed to the fake, so a rule that failed would show as a reply from
  // it. Port 8080 has no route, since the port rule has to refuse that URL first.
  b.config->routes = {"public.test:80:127.0.0.1:" + port, "public.test:443:127.0.0.1:" + port};
  b.config->resolve = {"resolves.test:80:127.0.0.1"};
  const std::string local = "http://127.0.0.1:" + port;

  struct Case {
    std::string url;
    bool allow_private;
    std::string expect;  // an error code, or "status N body"
  };
  const std::vector<Case> cases = {
      {"http://public.test/ok", false, "200 fine"},
      {"http://public.test:80/ok", false, "200 fine"},
      {"ftp://public.test/ok", false, "url_not_allowed"},
      {"http://user:pw@public.test/ok", false, "url_not_allowed"},
      {"http://public.test:8080/ok", false, "url_not_allowed"},
      {local + "/ok", false, "url_not_allowed"},
      {local + "/ok", true, "200 fine"},
      {"http://localhost:" + port + "/ok", true, "200 fine"},
      {"http://svc.internal/ok", true, "url_not_allowed"},
      {"http://2130706433/", false, "url_not_allowed"},
      {"http://[::ffff:127.0.0.1]/", false, "url_not_allowed"},  // refused at connect
      {"http://resolves.test/", false, "url_not_allowed"},       // refused at connect
      {"http://public.test/to-lan", false, "url_not_allowed"},
      {"http://public.test/to-mapped", false, "url_not_allowed"},
      {"http://public.test/to-loopback-name", false, "url_not_allowed"},
      {"http://public.test/not-modified", false, "redirect_blocked"},
      {"http://public.test/bad-location", false, "redirect_blocked"},
      {"http://public.test/abs", false, "200 landed on /b"},
      {"http://public.test/missing", false, "404 <h1>no</h1>"},
      {"http://public.test/hops/5", false, "200 end"},
      {"http://public.test/hops/6", false, "redirect_blocked"},
  };
  for (const auto& c : cases) {
    size_t before = server.connections();
    auto r = b.get(Json{{"url", c.url}, {"allowPrivate", c.allow_private}});
    std::string got = r ? std::to_string((*r)["status"].get<int>()) + " " + decoded_body(*r) : r.error();
    EXPECT_EQ(got, c.expect) << c.url;
    // Rows on public.test are left out of this check, since a redirect served there needs a
    // connection before its target can be refused.
    if (c.expect == "url_not_allowed" && c.url.find("public.test") == std::string::npos) {
      EXPECT_EQ(server.connections(), before) << c.url;  // refused before any traffic
    }
  }
  auto missing = b.get(Json{{"url", "http://public.test/missing"}});
  EXPECT_EQ((*missing)["contentType"], "text/html");
  EXPECT_EQ((*missing)["bodyBase64"], core::base64_encode(std::string_view("<h1>no</h1>")));
}

// The request goes to the target a browser would make of the URL: a model's URL with a space
// in it, a backslash, dot segments, a NUL or a non-ASCII query.
TEST(HttpGet, TheRequestTargetIsTheOneABrowserWouldSend) {
  LoopbackHttpServer server([](const FakeRequest& req, FakeConnection& c) {
    // The relative Location is resolved against /moved: "c d/../e f" loses its first segment to
    // the dots, leaving "/e f", and the spaces are then escaped to give /e%20f?g%20h.
    if (req.target == "/moved") c.respond(302, "", {{"Location", "c d/../e f?g h"}});
    else c.respond(200, req.target);
  });
  Bridge b;
  const std::string port = std::to_string(server.port());
  b.config->routes = {"public.test:80:127.0.0.1:" + port};
  // The server answers with the target it received, so the body shows what went over the wire. The
  // NUL row passes its length, 22, because the string would otherwise end at the NUL. In
  // "/a/x/../../../b/." the third ".." has nothing left to remove and is ignored, and the final
  // dot leaves a trailing slash. The fragment is not sent.
  const std::pair<std::string, std::string> cases[] = {
      {"http://public.test/a b?c d", "/a%20b?c%20d"},
      {"http://public.test/a\x7f" "b\"q\"", "/a%7Fb%22q%22"},
      {"http:\\\\public.test\\x\\y", "/x/y"},
      {"http:public.test/x", "/x"},
      {std::string("http://public.test/a\0b", 22), "/a%00b"},
      {"http://public.test/?q=\xC3\xA9", "/?q=%C3%A9"},
      {"http://public.test/a/%2e%2e/b", "/b"},
      {"http://public.test/a/x/../../../b/.", "/b/"},
      {"http://PUBLIC.test:80/x#frag", "/x"},
      {"http://public.test/moved", "/e%20f?g%20h"},
  };
  for (const auto& [url, target] : cases) {
    auto r = b.get(Json{{"url", url}});
    ASSERT_TRUE(r) << url << ": " << r.error();
    EXPECT_EQ(decoded_body(*r), target) << url;
  }
}

// The special ranges are refused where the connection is made, whether the URL names the
// address, a name stands for it, or a redirect leads there; the URL rules let these through.
TEST(HttpGet, SpecialAddressesAreRefusedAtConnectOnEveryHop) {
  SpecialWorld w;
  const std::string& pub = w.pub;
  const std::vector<SpecialWorld::Case> cases = {
      {"http://100.64.0.1/ok", "url_not_allowed"},
      {"http://100.127.255.255/ok", "url_not_allowed"},
      {"http://198.18.0.1/ok", "url_not_allowed"},
      {"http://192.0.0.8/ok", "url_not_allowed"},
      {"http://240.0.0.1/ok", "url_not_allowed"},
      {"http://255.255.255.255/ok", "url_not_allowed"},
      {"http://224.0.0.1/ok", "url_not_allowed"},
      {"http://[fec0::1]/ok", "url_not_allowed"},
      {"http://[2001:db8::1]/ok", "url_not_allowed"},
      {"http://[::ffff:100.64.0.1]/ok", "url_not_allowed"},
      {"http://[64:ff9b::c612:1]/ok", "url_not_allowed"},  // NAT64 of 198.18.0.1
      {"http://cgnat.test/ok", "url_not_allowed"},
      {"http://bench.test/ok", "url_not_allowed"},
      {"http://site.test/ok", "url_not_allowed"},
      {pub + "http://100.64.0.1/ok", "url_not_allowed"},
      {pub + "http://cgnat.test/ok", "url_not_allowed"},
      {pub + "http://[fec0::1]/ok", "url_not_allowed"},
      // Just outside the ranges, and public names, are fetched.
      {"http://100.128.0.0/ok", "200 fine"},
      {"http://198.20.0.0/ok", "200 fine"},
      {"http://[2001:db9::1]/ok", "200 fine"},
      {"http://public-name.test/ok", "200 fine"},
      {pub + "http://public-name.test/ok", "200 fine"},
  };
  for (const auto& c : cases) {
    const size_t before = w.answered("/ok");
    EXPECT_EQ(w.get(c.url, false), c.expect) << c.url;
    if (c.expect == "url_not_allowed") {
      // Counts /ok alone, because in the redirect rows the first hop is rightly answered; what
      // must not happen is an arrival at the refused target.
      EXPECT_EQ(w.answered("/ok"), before) << c.url;
    }
  }
}

// allowPrivate lets the caller's own URL reach a local or special address, and a local server
// send it on; a hop that a public server chose keeps every rule, the port rule included.
TEST(HttpGet, WithAllowPrivateAPublicRedirectCannotReachALocalService) {
  SpecialWorld w;
  const std::string& pub = w.pub;
  // The same local address is fetched when the caller names it or a local server redirects to it,
  // and refused when the redirect came from the public one. The port 8080 row points to a public
  // address, so there the port alone is the reason. In the last row the chain begins locally, yet
  // the public hop in the middle still brings the rules back for what follows.
  const std::vector<SpecialWorld::Case> cases = {
      {w.local + "/ok", "200 fine"},
      {"http://100.64.0.1/ok", "200 fine"},
      {"http://loop-name.test:" + w.port + "/ok", "200 fine"},
      {w.local + "/to?" + w.local + "/ok", "200 fine"},
      {w.local + "/to?http://public-name.test/ok", "200 fine"},
      {pub + "http://public-name.test/ok", "200 fine"},
      {pub + w.local + "/ok", "url_not_allowed"},
      {pub + "http://127.0.0.1/ok", "url_not_allowed"},
      {pub + "http://loop-name.test/ok", "url_not_allowed"},
      {pub + "http://cgnat.test/ok", "url_not_allowed"},
      {pub + "http://public-name.test:8080/ok", "url_not_allowed"},
      {w.local + "/to?" + pub + w.local + "/ok", "url_not_allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.get(c.url, true), c.expect) << c.url;
}

TEST(HttpGet, SizeLimitIsExactAndCountedWhileTheBodyArrives) {
  std::atomic<bool> stopped_early{false};
  LoopbackHttpServer server([&](const FakeRequest& req, FakeConnection& c) {
    if (req.target == "/exact") c.respond(200, std::string(8192, 'a'));
    else if (req.target == "/over") c.respond(200, std::string(8193, 'a'));
    else {
      // No length announced: 64 MiB unless the client stops reading.
      c.head(200);
      std::string block(64 * 1024, 'z');
      for (int i = 0; i < 1024; ++i) {
        if (!c.write(block)) {
          stopped_early = true;
          return;
        }
      }
    }
  });
  Bridge b;
  // A limit of 0 still lets 8,192 bytes through, so smaller values are raised to that floor. With
  // a limit of 100 the reply of 8,193 bytes is one over it and is refused.
  auto exact = b.get(Json{{"url", server.url("/exact")}, {"allowPrivate", true}, {"maxBytes", 0}});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(decoded_body(*exact).size(), 8192u);
  EXPECT_EQ(b.get(Json{{"url", server.url("/over")}, {"allowPrivate", true}, {"maxBytes", 100}}).error(),
            "response_too_large");
  // This reply announces no length, so the limit can be applied only by counting the bytes as they
  // arrive; the flag below shows that reading stopped instead of taking in the full 64 MiB.
  EXPECT_EQ(b.get(Json{{"url", server.url("/stream")}, {"allowPrivate", true}, {"maxBytes", 10000}}).error(),
            "response_too_large");
  for (int i = 0; i < 200 && !stopped_early; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stopped_early.load());
}

TEST(HttpGet, HeadersTimeoutAndRecordForms) {
  LoopbackHttpServer other([](const FakeRequest&, FakeConnection& c) { c.respond(200, "other"); });
  LoopbackHttpServer server([&](const FakeRequest& req, FakeConnection& c) {
    if (req.target == "/slow") c.pause_ms(5000);
    else if (req.target == "/away") c.respond(302, "", {{"Location", other.url("/")}});
    else c.respond(200, "here");
  });
  Bridge b;
  // The record in its array form: url, maxBytes, timeoutMs, allowPrivate, headers. The two nulls
  // hold the places of the limits and mean that they are not set.
  auto r = b.get(Json::array({server.url("/away"), nullptr, nullptr, true,
                              Json{{"Authorization", "Bearer k"}, {"Accept", "text/html"}}}));
  ASSERT_TRUE(r) << r.error();
  auto first = server.requests().back();
  EXPECT_EQ(*first.header("Authorization"), "Bearer k");
  EXPECT_EQ(first.count("Accept"), 2u);  // the built-in one and the caller's
  // header gives the first line of that name, so this also fixes the order: the built-in Accept is
  // sent before the caller's.
  EXPECT_EQ(*first.header("Accept"), "*/*");
  EXPECT_EQ(*first.header("User-Agent"), "Velmora-ClientTools/1.0 (+https://velmora.app)");
  auto second = other.requests().back();
  EXPECT_EQ(second.header("Authorization"), nullptr);  // not sent to another host
  EXPECT_EQ(*second.header("User-Agent"), "Velmora-ClientTools/1.0 (+https://velmora.app)");

  // A name or value the wire cannot carry is refused before anything is sent, a NUL as much as
  // a line break.
  const size_t seen = server.requests().size();
  // The explicit length of 5 keeps the NUL inside the first name; without it the string would stop
  // at "X-A", a perfectly valid name.
  for (const std::string& name : {std::string("X-A\0B", 5), std::string("X-A\r\nB"), std::string("\0")}) {
    auto refused = b.get(Json{{"url", server.url("/")}, {"allowPrivate", true}, {"headers", Json{{name, "v"}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("builder error: invalid HTTP header name `", 0), 0u) << refused.error();
  }
  auto bad_value = b.get(Json{{"url", server.url("/")}, {"allowPrivate", true}, {"headers", Json{{"X-A", std::string("a\0b", 3)}}}});
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error(), "builder error: invalid HTTP header value for `X-A`");
  EXPECT_EQ(server.requests().size(), seen);

  auto slow = b.get(Json{{"url", server.url("/slow")}, {"allowPrivate", true}, {"timeoutMs", 100}});
  ASSERT_FALSE(slow);
  // GET reports a fixed code here, where POST passes on the client's own wording. The limit is the
  // caller's 100 ms against a server that pauses for 5 seconds.
  EXPECT_EQ(slow.error(), "timeout");

  struct Bad {
    Json req;
    std::string error;
  };
  // These fail while the arguments are decoded, so the URL "x" is never judged. A negative integer
  // is the right type with a wrong value, while 1.5 is the wrong type, and the two messages differ
  // accordingly. The names usize and u64 tell the two number fields apart.
  const Bad bad[] = {
      {Json{{"maxBytes", 1}}, "missing field `url`"},
      {Json{{"url", "x"}, {"maxBytes", -1}}, "invalid value: integer `-1`, expected usize"},
      {Json{{"url", "x"}, {"timeoutMs", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : bad) {
    auto e = b.get(c.req);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "invalid args `req` for command `vrim_client_http_get`: " + c.error);
  }
}

TEST(HttpGet, ThroughAProxyTheNamesAddressesAreChecked) {
  LoopbackHttpServer proxy([](const FakeRequest& req, FakeConnection& c) { c.respond(200, "proxied " + req.target); });
  Bridge b;
  b.env["http_proxy"] = proxy.url();
  // Makes a socket address from dotted text. The storage is zeroed first, so the port and the
  // unused bytes are zero, and just the family and the address are filled in.
  auto address = [](const char* text) {
    sockaddr_storage ss{};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
    return ss;
  };
  b.config->lookup = [&](const std::string& host) {
    return std::vector<sockaddr_storage>{address(host == "inside.test" ? "10.0.0.5" : "93.184.216.34")};
  };
  auto ok = b.get(Json{{"url", "http://outside.test/page"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(decoded_body(*ok), "proxied http://outside.test/page");
  EXPECT_EQ(b.get(Json{{"url", "http://inside.test/page"}}).error(), "url_not_allowed");
  // The one connection belongs to outside.test; inside.test was refused before the proxy was
  // contacted.
  EXPECT_EQ(proxy.connections(), 1u);
}
