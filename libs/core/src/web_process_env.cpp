/*
 * Adds settings to this process's environment, remembers the names it added, and builds an
 * environment for launched programs that leaves them out. Names are filtered only once
 * set_web_process_env has recorded them.
 */
#include "velmora/core/web_process_env.hpp"

#include <cstdlib>

extern char** environ;

namespace velmora::core {
namespace {

std::vector<std::string>& set_names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void set_web_process_env(std::span<const EnvSetting> settings) {
  for (const auto& s : settings) {
    const std::string name(s.name);
    // A variable that already exists wins and is not recorded, so launched programs still inherit
    // it.
    if (std::getenv(name.c_str())) continue;
    if (::setenv(name.c_str(), std::string(s.value).c_str(), 0) != 0) continue;
    set_names().push_back(name);
  }
}

const std::vector<std::string>& web_process_only_names() { return set_names(); }

std::vector<std::string> launched_program_env() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool ours = false;
    for (const auto& n : set_names()) ours = ours || n == name;
    if (!ours) out.emplace_back(entry);
  }
  return out;
}

// The pointers lead into `entries`, which must outlive them unchanged; the final null ends the
// array.
std::vector<char*> env_pointers(std::vector<std::string>& entries) {
  std::vector<char*> out;
  out.reserve(entries.size() + 1);
  for (auto& e : entries) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace velmora::core
