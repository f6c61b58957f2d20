#pragma once

namespace velmora::shell {

struct ShellState;

/** Saves the page's downloads in the Downloads folder and reports each outcome to the page. */
void install_download_handler(ShellState& shell);

}  // namespace velmora::shell
