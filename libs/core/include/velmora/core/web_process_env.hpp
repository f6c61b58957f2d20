#pragma once
// Settings meant for the window's web process alone. WebKit starts that process with the
// program's environment, so they are put in the program's own environment before the web context
// starts, and every other program the app starts (the browser for a link, the file chooser) is
// given the environment without them.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

struct EnvSetting {
  std::string_view name;
  std::string_view value;
};

// The script engine's heap sizing for the page. On a machine with 16 GB or more the engine lets
// the heap grow to about four times what survived the last collection before it collects again
// (about 50 MB a cycle once the interface has started) and lets a fast-allocating page run past
// even that; a 10 MB streamed reply then held 130-150 MiB of garbage at its peak. Sized as for an
// 8 GB machine it collects once half of the heap is new, at the budget itself.
inline constexpr EnvSetting kWebProcessSettings[] = {
    {"JSC_forceRAMSize", "8589934592"},
};

// Puts each of `settings` that the environment does not already name into it (a value the user
// set is kept) and remembers which it put there. Call once at start, before any thread starts.
void set_web_process_env(std::span<const EnvSetting> settings = kWebProcessSettings);

// The names set_web_process_env put in the environment.
const std::vector<std::string>& web_process_only_names();

// The program's environment without the names set_web_process_env put in it, as NAME=value
// entries: what a program the app starts is given.
std::vector<std::string> launched_program_env();

// `entries` as a null-terminated array for exec and spawn calls; it points into `entries`.
std::vector<char*> env_pointers(std::vector<std::string>& entries);

}  // namespace velmora::core
