/*
 * Answers the page's update commands: checking for a release, downloading it, installing it, doing
 * both at once, and letting go of it. A check stores the release it found in a table shared by the
 * handlers and gives the page its id, which the later commands pass back. A separate download
 * leaves the verified package in that record for install to take, so download must come first; the
 * combined command passes the package on directly. Settings come from a function called as
 * commands run, so they can change between calls.
 */
#include "updater/commands.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "test_profile/test_profile.hpp"
#include "updater/install.hpp"
#include "velmora/config.hpp"

namespace velmora::updater {

using namespace bridge;

namespace {

// The release is not changed after the record is made, so a download reads it without the lock.
// The package is null before a download and again once an install has taken it.
struct Record {
  FeedRelease release;
  // Downloaded and verified, not yet installed; guarded by the records' mutex.
  std::shared_ptr<const std::string> package;
};

// The update records handed to the page, by resource id.
struct Records {
  std::mutex mutex;
  // Shared ownership keeps a record alive for a handler still using it when the page closes its
  // id.
  std::map<uint64_t, std::shared_ptr<Record>> by_id;
  // Ids only count up, so a closed id does not come to mean another release.
  uint64_t next = 1;

  uint64_t add(FeedRelease release) {
    std::lock_guard lock(mutex);
    by_id.emplace(next, std::make_shared<Record>(Record{std::move(release), nullptr}));
    return next++;
  }
  std::shared_ptr<Record> find(uint64_t rid) {
    std::lock_guard lock(mutex);
    auto it = by_id.find(rid);
    return it == by_id.end() ? nullptr : it->second;
  }
  void remove(uint64_t rid) {
    std::lock_guard lock(mutex);
    by_id.erase(rid);
  }
};

// A missing or malformed id returns the argument's own error; an id that is unknown or already
// closed asks the user to check again.
std::expected<std::shared_ptr<Record>, std::string> record_of(Call& call, Records& records) {
  auto rid = call.arg<uint64_t>("rid");
  if (!rid) return std::unexpected(rid.error());
  auto r = records.find(*rid);
  if (!r) return std::unexpected(std::string("This update is no longer available; check for updates again."));
  return r;
}

std::expected<std::string, std::string> download_with_events(const UpdaterSettings& s, const Record& record,
                                                              const std::optional<Channel>& channel) {
  // Without a channel the events are dropped, and a failed send is ignored, so progress reporting
  // cannot stop a download.
  auto send = [&](nlohmann::ordered_json event) {
    if (channel) (void)channel->send(event);
  };
  DownloadProgress progress{
      [&](std::optional<uint64_t> size) {
        send({{"event", "Started"}, {"data", {{"contentLength", size ? Json(*size) : Json(nullptr)}}}});
      },
      [&](uint64_t n) { send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); },
      [&] { send({{"event", "Finished"}}); }};
  return download_verified(s, record.release, progress);
}

// A missing or unusable channel counts as none: the download runs without events.
std::optional<Channel> optional_channel(Call& call) {
  auto c = call.channel("onEvent");
  if (!c) return std::nullopt;
  return *c;
}

}  // namespace

void register_commands(CommandTable& table, std::function<UpdaterSettings()> settings) {
  auto records = std::make_shared<Records>();

  table.add("plugin:updater|check", CommandMode::Async, [settings, records](Call&) -> CommandResult {
    const UpdaterSettings s = settings();
    auto found = check_for_update(s);
    if (!found) return std::unexpected(found.error());
    // No update is a success with null, distinct from a failed check.
    if (!*found) return Json(nullptr);
    const FeedRelease& r = **found;
    Json out = {{"rid", 0}, {"currentVersion", s.current_version}, {"version", r.version},
                {"date", r.date ? Json(*r.date) : Json(nullptr)}, {"body", r.notes}};
    // Replaces the 0 that held the key's place with the real id, which starts at 1.
    out["rid"] = records->add(r);
    return out;
  });

  table.add("plugin:updater|download", CommandMode::Async, [settings, records](Call& call) -> CommandResult {
    VELMORA_TRY(record, record_of(call, *records));
    VELMORA_TRY(package, download_with_events(settings(), *record, optional_channel(call)));
    // Locked only after the download, so a long transfer does not hold up lookups by other
    // commands.
    std::lock_guard lock(records->mutex);
    record->package = std::make_shared<const std::string>(std::move(package));
    return Json(nullptr);
  });

  table.add("plugin:updater|install", CommandMode::Async, [settings, records](Call& call) -> CommandResult {
    VELMORA_TRY(record, record_of(call, *records));
    std::shared_ptr<const std::string> package;
    {
      // Taking the package out under the lock lets one of two simultaneous installs have it; the
      // other is told nothing was downloaded. A failed replacement therefore needs a new download
      // too.
      std::lock_guard lock(records->mutex);
      package = std::exchange(record->package, nullptr);
    }
    if (!package) return std::unexpected(std::string("The update has not been downloaded yet."));
    if (auto r = replace_program(settings().program, *package); !r) return std::unexpected(r.error());
    return Json(nullptr);
  });

  table.add("plugin:updater|download_and_install", CommandMode::Async, [settings, records](Call& call) -> CommandResult {
    VELMORA_TRY(record, record_of(call, *records));
    // One copy of the settings serves both the download and the replacement. The package is not
    // kept in the record, so a later install would not find it.
    const UpdaterSettings s = settings();
    VELMORA_TRY(package, download_with_events(s, *record, optional_channel(call)));
    if (auto r = replace_program(s.program, package); !r) return std::unexpected(r.error());
    return Json(nullptr);
  });

  // Closing succeeds even with an unreadable or unknown id.
  table.add("plugin:resources|close", CommandMode::Sync, [records](Call& call) -> CommandResult {
    if (auto rid = call.arg<uint64_t>("rid"); rid) records->remove(*rid);
    return Json(nullptr);
  });
}

void register_commands(CommandTable& table) {
  // Taken now, while it still names the file the program started from.
  const std::filesystem::path program = running_program();
  auto config = config::build_app_config();
  UpdaterSettings base;
  // Without a built configuration the commands are still registered, with these fields at their
  // defaults.
  if (config) {
    base.endpoint = config->updater.endpoints.empty() ? std::string() : config->updater.endpoints.front();
    base.pubkey_base64 = config->updater.pubkey;
    base.current_version = config->version;
  }
  base.program = program;
  base.net = http_bridge::HttpBridgeConfig::production();
  register_commands(table, [base] {
    // Starts from a fresh copy each time, so overrides from an earlier profile do not linger.
    UpdaterSettings s = base;
#ifdef VELMORA_TEST_HOOKS
    // Test build: the profile's "updater" {"endpoint", "pubkey"} points the service at a fake feed.
    if (auto p = test_profile::read(); p && p->contains("updater") && (*p)["updater"].is_object()) {
      const auto& u = (*p)["updater"];
      if (u.contains("endpoint") && u["endpoint"].is_string()) s.endpoint = u["endpoint"].get<std::string>();
      if (u.contains("pubkey") && u["pubkey"].is_string()) s.pubkey_base64 = u["pubkey"].get<std::string>();
      s.allow_loopback_http = true;
    }
#endif
    return s;
  });
}

}  // namespace velmora::updater
