#include "test_profile/test_profile.hpp"

#ifdef VELMORA_TEST_HOOKS
#include <cstdlib>
#include <fstream>
#include <iterator>
#endif

namespace velmora::test_profile {

std::optional<nlohmann::json> read() {
#ifdef VELMORA_TEST_HOOKS
  const char* path = std::getenv("VELMORA_TEST_QUORVEL_PROFILE");
  if (!path || !*path) return std::nullopt;
  std::ifstream f(path);
  if (!f) return std::nullopt;
  auto j = nlohmann::json::parse(std::string{std::istreambuf_iterator<char>(f), {}}, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
#else
  return std::nullopt;
#endif
}

}  // namespace velmora::test_profile
