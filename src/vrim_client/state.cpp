#include "vrim_client/state.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "velmora/core/text.hpp"

namespace velmora::vrim_client {

std::optional<std::string> load_signing_seed_hex(const AppHandle& app) {
  auto dir = app.app_resource_dir();
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / "vrim-envelope-signing-seed.hex", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text(core::trim_unicode(ss.str()));
  if (text.empty()) return std::nullopt;
  return text;
}

std::expected<std::shared_ptr<VrimClientState>, std::string> VrimClientState::create(
    const std::optional<std::string>& seed_hex) {
  auto state = std::make_shared<VrimClientState>();
  if (!seed_hex) return state;
  std::string s(core::trim_unicode(*seed_hex));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s.size() != 64 || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return std::unexpected(std::string("VRIM envelope signing seed must be 64 hex characters"));
  state->has_signing_key_ = true;
  return state;
}

}  // namespace velmora::vrim_client
