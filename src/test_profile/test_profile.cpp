#include "test_profile/test_profile.hpp"

#ifdef VELMORA_TEST_HOOKS
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#endif

namespace velmora::test_profile {

std::optional<nlohmann::json> read() {
#ifdef VELMORA_TEST_HOOKS
  const char* path = std::getenv("VELMORA_TEST_QUORVEL_PROFILE");
  if (!path || !*path) return std::nullopt;
  // Parsed again only when the file may have changed, so that a call does not pay for reading
  // it: kept only once it has stood a second unchanged (file times have a coarse clock, so a
  // write just after a read could leave them as they were), and read anew when its identity,
  // size or times differ.
  struct stat st{};
  if (::stat(path, &st) != 0) return std::nullopt;
  static std::mutex mutex;
  static std::string last_path;
  static struct stat last{};
  static std::optional<nlohmann::json> last_json;
  std::lock_guard lock(mutex);
  if (last_path == path && last.st_ino == st.st_ino && last.st_dev == st.st_dev && last.st_size == st.st_size &&
      last.st_mtim.tv_sec == st.st_mtim.tv_sec && last.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
      last.st_ctim.tv_sec == st.st_ctim.tv_sec && last.st_ctim.tv_nsec == st.st_ctim.tv_nsec)
    return last_json;
  std::ifstream f(path);
  if (!f) return std::nullopt;
  auto j = nlohmann::json::parse(std::string{std::istreambuf_iterator<char>(f), {}}, nullptr, false);
  std::optional<nlohmann::json> out;
  if (j.is_object()) out = std::move(j);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - st.st_mtim.tv_sec > 1 && now.tv_sec - st.st_ctim.tv_sec > 1) {
    last_path = path;
    last = st;
    last_json = out;
  } else {
    last_path.clear();
  }
  return out;
#else
  return std::nullopt;
#endif
}

}  // namespace velmora::test_profile
