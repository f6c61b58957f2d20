#pragma once
// The token store: one token kind's Get, Set and Clear over its cache, its secret store item
// and the legacy token file an earlier build left in the application data folder (only ever
// read and removed, never written).
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth_secure/secret_store.hpp"
#include "auth_secure/state.hpp"

namespace velmora::auth_secure {

enum class TokenKind { Access, Refresh };

// "auth_access_token" / "auth_refresh_token": the item's lookup attribute and the legacy file's name.
std::string_view token_name(TokenKind kind);

class TokenStore {
 public:
  // `data_dir` is the application data folder, std::nullopt when it cannot be named.
  // `answer_limit`: how long each secret store call waits for the service to answer at all.
  TokenStore(TokenKind kind, std::string application, std::optional<std::filesystem::path> data_dir,
             std::string product_name, TokenCache& cache,
             std::chrono::milliseconds answer_limit = kSecretServiceAnswerLimit)
      : kind_(kind),
        application_(std::move(application)),
        data_dir_(std::move(data_dir)),
        product_name_(std::move(product_name)),
        cache_(cache),
        answer_limit_(answer_limit) {}

  // The trimmed token, or std::nullopt when none is stored.
  std::expected<std::optional<std::string>, std::string> get();
  // Stores the trimmed token; an empty one clears.
  std::expected<void, std::string> set(std::string_view token);
  std::expected<void, std::string> clear();

 private:
  std::expected<std::filesystem::path, std::string> token_path() const;
  static std::expected<std::optional<std::string>, std::string> read_token_file(const std::filesystem::path& path);
  static std::expected<void, std::string> remove_token_file(const std::filesystem::path& path);
  void replace_cache(std::optional<std::string> value);

  TokenKind kind_;
  std::string application_;
  std::optional<std::filesystem::path> data_dir_;
  std::string product_name_;
  TokenCache& cache_;
  std::chrono::milliseconds answer_limit_;
};

}  // namespace velmora::auth_secure
