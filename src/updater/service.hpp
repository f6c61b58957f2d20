#pragma once
// The self-update service: reads the feed at the configured address, downloads the package it
// names, checks the package's minisign signature against the configured key and that the signed
// trusted comment names the offered release for this system, newer than the running one, and only
// then puts it in place of the program file.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http_bridge/bridge.hpp"
#include "updater/feed.hpp"

namespace velmora::updater {

struct UpdaterSettings {
  std::string endpoint;       // the feed's address (https)
  std::string pubkey_base64;  // base64 of the minisign public-key file
  std::string current_version;
  std::filesystem::path program;  // the file an update replaces
  // The test build's profile points the service at a fake on 127.0.0.1 over plain HTTP.
  bool allow_loopback_http = false;
  http_bridge::HttpBridgeConfig net;  // roots, proxies and routes
  uint64_t max_package_bytes = 512ull << 20;
  // The whole feed check, redirects included: a feed that trickles in cannot hold it open.
  std::chrono::milliseconds feed_timeout{30'000};
};

// The feed's release when it is newer than the running version; nothing when it is not.
std::expected<std::optional<FeedRelease>, std::string> check_for_update(const UpdaterSettings& settings);

// What the download reports: its start with the declared size (when the server gives one), each
// piece as it arrives, and its end.
struct DownloadProgress {
  std::function<void(std::optional<uint64_t>)> started;
  std::function<void(uint64_t)> chunk;
  std::function<void()> finished;
};

// Downloads the package and returns its bytes once its signature and signed release hold;
// nothing is written.
std::expected<std::string, std::string> download_verified(const UpdaterSettings& settings, const FeedRelease& release,
                                                          const DownloadProgress& progress);

}  // namespace velmora::updater
