#pragma once
// The desktop's secret store (Secret Service on the session bus) through libsecret. One item
// per (application, token name) in the user's default collection.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::auth_secure {

// How long a call waits for the secret service to answer at all: the session bus, the service
// (started on demand) and one read of its collections. A token command holds every later
// command back until its reply, so a service that never answers must not hold it for long. An
// unlock prompt that the service then shows is waited for as long as the user takes.
inline constexpr std::chrono::milliseconds kSecretServiceAnswerLimit{5'000};
inline constexpr std::string_view kSecretServiceSilent = "secret store: the desktop's secret service did not answer in time";
// No session bus at all (no bus address in the environment and none in the runtime folder).
// The bus library would then start a bus of its own for this program (X11 autolaunch) and the
// secret service on it, whose first store waits on a prompt for a new keyring that belongs to
// no session: the call fails at once instead.
inline constexpr std::string_view kNoSessionBus =
    "secret store: there is no session bus to reach the desktop's secret service on";

// Each call first makes sure there is a session bus (else kNoSessionBus) and that the service
// answers within `answer_limit`; otherwise it fails with kSecretServiceSilent.

// Looks the item up; std::nullopt when there is none. Fails with the secret store's text when
// it cannot be reached or refuses access.
std::expected<std::optional<std::string>, std::string> secret_lookup(
    const std::string& application, const std::string& token_name,
    std::chrono::milliseconds answer_limit = kSecretServiceAnswerLimit);
// Stores `secret` as the item, replacing an earlier one.
std::expected<void, std::string> secret_store(const std::string& application, const std::string& token_name,
                                              const std::string& label, const std::string& secret,
                                              std::chrono::milliseconds answer_limit = kSecretServiceAnswerLimit);
// Deletes the item; an item that does not exist is success.
std::expected<void, std::string> secret_clear(const std::string& application, const std::string& token_name,
                                              std::chrono::milliseconds answer_limit = kSecretServiceAnswerLimit);

}  // namespace velmora::auth_secure
