#pragma once
// The desktop's secret store (Secret Service on the session bus) through libsecret. One item
// per (application, token name) in the user's default collection.
#include <expected>
#include <optional>
#include <string>

namespace velmora::auth_secure {

// Looks the item up; std::nullopt when there is none. Fails with the secret store's text when
// it cannot be reached or refuses access.
std::expected<std::optional<std::string>, std::string> secret_lookup(const std::string& application,
                                                                    const std::string& token_name);
// Stores `secret` as the item, replacing an earlier one.
std::expected<void, std::string> secret_store(const std::string& application, const std::string& token_name,
                                              const std::string& label, const std::string& secret);
// Deletes the item; an item that does not exist is success.
std::expected<void, std::string> secret_clear(const std::string& application, const std::string& token_name);

}  // namespace velmora::auth_secure
