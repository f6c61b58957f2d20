#pragma once
// Puts a new program file in place of the running one.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::updater {

// Writes `bytes` to a new file in the program's own folder, gives it the program's permission
// bits, syncs it and renames it over `program`, so the old program stays whole until the rename
// and stays in place when anything fails (the new file is then removed).
std::expected<void, std::string> replace_program(const std::filesystem::path& program, std::string_view bytes);

// The running program's file, as it was when the program started (after a replacement,
// /proc/self/exe names the old, removed file; this names the path the new one now holds).
const std::filesystem::path& running_program();

}  // namespace velmora::updater
