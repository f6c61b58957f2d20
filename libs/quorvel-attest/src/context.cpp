/*
 * Derives the website host, the current time and the epoch file path from deployment and context
 * settings.
 */
#include "velmora/quorvel-attest/context.hpp"

#include <chrono>

#include "velmora/quorvel-attest/epoch_floor.hpp"

namespace velmora::quorvel_attest {

std::string Deployment::website_domain() const {
  std::string_view s = website_base;
  if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  if (auto p = s.find_first_of("/?#"); p != std::string_view::npos) s = s.substr(0, p);
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  // A bracketed IPv6 host contains colons, so it must return before the port cut: "[::1]:8443"
  // gives "[::1]".
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    return std::string(s.substr(0, close == std::string_view::npos ? s.size() : close + 1));
  }
  if (auto colon = s.find(':'); colon != std::string_view::npos) s = s.substr(0, colon);
  return ascii_lower(s);
}

int64_t AttestContext::now() const {
  if (now_unix) return now_unix();
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::filesystem::path AttestContext::floor_file(std::string_view role) const {
  if (epoch_floor_dir.empty()) return floor_path(role);
  return epoch_floor_dir / (std::string(role) + ".epoch");
}

}  // namespace velmora::quorvel_attest
