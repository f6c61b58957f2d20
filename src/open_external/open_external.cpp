/*
 * Hands a web address to an opener program and waits for its result. The address is trimmed and
 * its scheme checked before a child process is started, and the way that child ends becomes
 * success or an error text. The registered command passes its `url` argument through the same
 * path.
 */
#include "open_external/open_external.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>

#include "velmora/core/os_error.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/web_process_env.hpp"

namespace velmora::open_external {
namespace {

// sigabbrev_np gives the name without "SIG", or null for a number it does not know: 9 reads
// "signal: 9 (SIGKILL)".
std::string signal_description(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return "signal: " + std::to_string(sig) + (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
}

}  // namespace

std::expected<void, std::string> open_http_url(std::string_view raw, const char* program) {
  std::string url(core::trim_unicode(raw));
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return std::unexpected(std::string("only http(s) URLs can be opened"));

  std::string prog(program);
  char* argv[] = {prog.data(), url.data(), nullptr};
  auto env = core::launched_program_env();
  auto envp = core::env_pointers(env);
  pid_t pid = 0;
  // The error number is the return value here, not errno, unlike waitpid below.
  int err = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, envp.data());
  if (err != 0) return std::unexpected(core::os_error_text(err));

  int status = 0;
  // Blocks until the opener exits, which also reaps it; a signal that interrupts the wait only
  // restarts it.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(core::last_os_error_text());
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected("open command exited exit status: " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return std::unexpected("open command exited " + signal_description(WTERMSIG(status)));
  return std::unexpected(std::string("open command exited unexpectedly"));
}

void register_commands(bridge::CommandTable& table) {
  using namespace bridge;
  table.add("desktop_open_external_http_url", CommandMode::Sync, [](Call& call) -> CommandResult {
    VELMORA_TRY(url, call.arg<std::string>("url"));
    auto r = open_http_url(url);
    if (!r) return std::unexpected(r.error());
    return nullptr;
  });
}

}  // namespace velmora::open_external
