// desktop_verify_quorvel_attestation through the command table against the loopback world,
// pointed there by the test build's network profile.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "fakes/quorvel_world.hpp"
#include "app/command_table.hpp"
#include "bridge/bridge.hpp"

namespace fs = std::filesystem;
using velmora::bridge::Json;
using velmora::fakes::QuorvelWorld;

namespace {

// mkdtemp replaces the X's in tmpl in place and creates the folder, so every call gets a new one.
fs::path fresh_dir() {
  std::string tmpl = (fs::path(testing::TempDir()) / "edge-cmd-XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

// The report's text as the page receives it.
std::string call_text(Json args) {
  // app and states are static and serve every call in the run, while the dispatcher is built anew
  // each time. The promise lets the reply come from another thread; f.get() waits for it.
  static velmora::bridge::AppHandle app{"app.velmora.test", "Velmora", "0.0.0", std::nullopt, std::nullopt, std::nullopt};
  static velmora::bridge::StateTable states;
  velmora::bridge::Dispatcher dispatcher(velmora::app::build_command_table(), &app, &states);
  std::promise<velmora::bridge::CommandResult> p;
  auto f = p.get_future();
  EXPECT_TRUE(dispatcher.dispatch({"desktop_verify_quorvel_attestation", std::move(args), nullptr,
                                   [&](velmora::bridge::CommandResult r) { p.set_value(std::move(r)); }}));
  auto r = f.get();
  // The prefix tells a command error from a failed verification, which is an ordinary result with
  // "ok" false.
  if (!r) return "refused: " + r.error();
  return velmora::bridge::result_text(*r);
}

// Points the command at `world` through environment variables and gives it new folder paths, so
// files kept there by one test don't reach the next. The profile is written once, in the
// constructor, so the world must be fully set up first.
struct Profiled {
  fs::path dir = fresh_dir();
  explicit Profiled(const QuorvelWorld& world) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // variable names it.
    std::ofstream(dir / "profile.json") << world.profile().dump();
    ::setenv("VELMORA_TEST_QUORVEL_PROFILE", (dir / "profile.json").c_str(), 1);
    ::setenv("VELMORA_QUORVEL_ATTEST_EPOCH_FLOOR_DIR", (dir / "floors").c_str(), 1);
    ::setenv("QUORVEL_KDS_CACHE_DIR", (dir / "kds").c_str(), 1);
  }
  ~Profiled() { ::unsetenv("VELMORA_TEST_QUORVEL_PROFILE"); }
};

// Spelled out as text so that a comparison also covers key order and spacing. A failure has no
// goldenVersion or goldenTrustSource, unlike the success report, and apart from ok, endpoint and
// error its fields are empty, 0 or null.
std::string failure_text(const std::string& endpoint, const std::string& error) {
  return "{\"ok\":false,\"endpoint\":" + Json(endpoint).dump() +
         ",\"hostname\":\"\",\"quoteFormat\":\"\",\"buildVersion\":\"\",\"codeHash\":\"\",\"measurement\":null,"
         "\"tlsCertSpkiSha256\":\"\",\"peerSpkiSha256\":\"\",\"sessionBindMode\":\"\",\"manifestEpoch\":0,"
         "\"manifestKeyId\":\"\",\"trustSource\":\"\",\"githubReleaseUrl\":\"\",\"trustFallbackTip\":\"\","
         "\"hardware\":null,\"verifiedAtUnix\":0,\"error\":" + Json(error).dump() + "}";
}

}  // namespace

TEST(VerifyEdgeCommand, SuccessReportKeysInTheirOrder) {
  QuorvelWorld world;
  Profiled profiled(world);
  const std::string text = call_text({{"endpoint", world.edge_url() + "/"}, {"preferVelmoraManifest", nullptr}});
  // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide a
  // change of order.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "endpoint", "hostname", "quoteFormat", "buildVersion", "codeHash",
                                            "measurement", "goldenVersion", "goldenTrustSource", "tlsCertSpkiSha256",
                                            "peerSpkiSha256", "sessionBindMode", "manifestEpoch", "manifestKeyId",
                                            "trustSource", "githubReleaseUrl", "trustFallbackTip", "hardware",
                                            "verifiedAtUnix", "error"}))
      << text;
  EXPECT_EQ(j["ok"], true) << text;
  EXPECT_EQ(j["endpoint"], world.edge_url());  // the trailing "/" removed on success
  // Comparing the dumps also checks the key order inside the measurement.
  EXPECT_EQ(j["measurement"].dump(), world.measurement().to_json().dump());
  EXPECT_TRUE(j["error"].is_null());
}

TEST(VerifyEdgeCommand, FailuresAreReportsWithTheEndpointAsChosen) {
  QuorvelWorld world;
  // Leaves the serving key off the allowlist, so the error text is known exactly. The flag is set
  // before publish(), and both come before the profile is written.
  world.ceremony_lists_key = false;
  world.publish();
  Profiled profiled(world);
  const std::string miss =
      "policy: serving SPKI " + world.edge_spki + " not on TLS ceremony allowlist (publish after key ceremony)";
  // All cases fail with the same error and differ only in the endpoint the report names.
  struct Case {
    Json args;
    std::string text;
  } cases[] = {
      // Blank or absent: the default edge (the profile's), named in the report.
      {{{"endpoint", " \t "}}, failure_text(world.edge_url(), miss)},
      {Json::object(), failure_text(world.edge_url(), miss)},
      // Given with a trailing "/": reported as given.
      {{{"endpoint", world.edge_url() + "/"}, {"preferVelmoraManifest", false}}, failure_text(world.edge_url() + "/", miss)},
  };
  for (const auto& c : cases) {
    // Adds the arguments to a failure message, since the cases share one EXPECT line.
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call_text(c.args), c.text);
  }
  // An endpoint that is not usable as an address: the report names it as given.
  const std::string bad = call_text({{"endpoint", "https://"}});
  // Only the start of this error is fixed, so the report is compared up to the "error" key and the
  // message's opening is checked separately.
  const std::string shape = failure_text("https://", "");
  EXPECT_EQ(bad.substr(0, bad.find("\"error\":")), shape.substr(0, shape.find("\"error\":"))) << bad;
  EXPECT_NE(bad.find("\"error\":\"http: bad url: "), std::string::npos) << bad;
  // Arguments of the wrong type are refused before anything runs.
  EXPECT_EQ(call_text({{"preferVelmoraManifest", "yes"}}).rfind("refused: ", 0), 0u);
}
