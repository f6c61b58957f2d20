#pragma once
// Managed state of the token store: one cached token per kind, each behind its own mutex.
// The mutex is held only while the cache is read or replaced, never during secret store or
// file access.
#include <mutex>
#include <optional>
#include <string>

namespace velmora::auth_secure {

struct TokenCache {
  TokenCache() = default;
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;
  ~TokenCache();

  std::mutex mutex;
  std::optional<std::string> token;
};

// The access token's cache, created empty at start-up.
struct AuthTokenState : TokenCache {};
// The refresh token's cache, created empty at start-up.
struct AuthRefreshTokenState : TokenCache {};

}  // namespace velmora::auth_secure
