#pragma once
// The epoch floor: per document role, the highest `epoch` of a signed trust document that a
// verification has used, kept in "<role>.epoch" (decimal and a line feed). A document whose
// epoch lies below the floor is refused as a rollback; the floor only ever rises.
//
// Writes go through a temporary file and a rename under an exclusive lock on "<file>.lock",
// and the floor is re-read under the lock, so neither a crash nor a concurrent writer can
// corrupt or lower it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/quorvel-attest/error.hpp"

namespace velmora::quorvel_attest {

inline constexpr std::string_view kEpochRoleQuorvelEdge = "quorvel-edge";
inline constexpr std::string_view kEpochRoleGoldenDigests = "golden-digests";

// An environment lookup: the variable's value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The floor folder, first match wins:
//   VELMORA_QUORVEL_ATTEST_EPOCH_FLOOR_DIR (valid UTF-8, not blank; used untrimmed),
//   XDG_STATE_HOME (not blank) + "/velmora-quorvel-attest",
//   HOME (even empty) + "/.local/state/velmora-quorvel-attest",
//   the temporary folder + "/velmora-quorvel-attest".
std::filesystem::path epoch_floor_dir_from(const EnvLookup& env);
std::filesystem::path epoch_floor_dir();  // from the process environment

// "<dir>/<role>.epoch".
std::filesystem::path floor_path(std::string_view role);

// No file: nothing. Unreadable: I/O "read epoch floor <path>: <error>". Not an unsigned
// 64-bit decimal (white space around and one leading "+" allowed): policy
// "corrupt epoch floor <path>: <trimmed content>".
AttestResult<std::optional<uint64_t>> read_epoch_floor_at(const std::filesystem::path& path);

// Refuses epoch 0 ("<role> epoch 0 is invalid") and an epoch below the floor
// ("<role> epoch N is below persisted floor F (RB-04)"); an equal epoch passes.
AttestResult<void> assert_epoch_monotonic_at(std::string_view role, uint64_t epoch, const std::filesystem::path& path);

// Raises the floor to `epoch` when it is higher; never lowers it. Epoch 0 is refused
// ("invalid epoch 0"); folder and write failures are I/O "epoch floor dir: ..." and
// "write epoch floor <path>: ...".
AttestResult<void> remember_epoch_at(const std::filesystem::path& path, uint64_t epoch);
AttestResult<void> remember_epoch(std::string_view role, uint64_t epoch);

}  // namespace velmora::quorvel_attest
