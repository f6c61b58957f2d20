#pragma once
// Hooks of the test build (test_hooks.cpp is compiled only there): the timing scripts of
// bench/shell, the command log of the end-to-end run, and WebKit automation.
#ifdef VELMORA_TEST_HOOKS
#include <webkit2/webkit2.h>

#include <string>

#include "shell/shell_internal.hpp"

namespace velmora::shell {

// Adds the page's measuring script when VELMORA_BENCH names a mode; it posts with the bridge's
// secret.
void add_bench_script(WebKitUserContentManager* ucm, const std::string& bridge_secret);
// The page's measuring script reported: prints its figures and quits. False for other requests.
bool finish_bench(const PendingRequest& req);
// A command's reply went to the page (the sidebar bench notes the first listing's; with
// VELMORA_TEST_COMMAND_TIMES set, the time of every reply and arrival is written down).
void note_bench_reply(const std::string& command);
// Appends the command's name to the file VELMORA_TEST_COMMAND_LOG names, if any.
void log_command_for_tests(const std::string& command);
// Lets a WebDriver session drive the main window.
void enable_automation(ShellState& s, WebKitWebContext* ctx);

}  // namespace velmora::shell
#endif
