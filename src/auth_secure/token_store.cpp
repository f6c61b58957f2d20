/*
 * Keeps one kind of token in three places: a cache in memory, an item in the desktop's secret
 * store and a legacy file. A read tries them in that order and stops at the first usable token. A
 * set writes the store, then removes the file, then fills the cache; a clear empties the cache
 * first, then deletes the item and the file.
 */
#include "auth_secure/token_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/crypto.h>

#include "auth_secure/secret_store.hpp"
#include "velmora/core/os_error.hpp"
#include "velmora/core/text.hpp"

namespace velmora::auth_secure {

namespace {
// Overwrites a string's bytes before it is dropped, so a token does not linger in freed memory.
void wipe(std::string& s) {
  // OPENSSL_cleanse, unlike a plain memset, is not optimised away when the memory is not read
  // again.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}
}  // namespace

TokenCache::~TokenCache() {
  if (token) wipe(*token);
}

std::string_view token_name(TokenKind kind) {
  return kind == TokenKind::Access ? "auth_access_token" : "auth_refresh_token";
}

void TokenStore::replace_cache(std::optional<std::string> value) {
  std::lock_guard lock(cache_.mutex);
  // The old token is wiped before the assignment, which could free or reuse its buffer with the
  // bytes still in it.
  if (cache_.token) wipe(*cache_.token);
  cache_.token = std::move(value);
}

std::expected<std::filesystem::path, std::string> TokenStore::token_path() const {
  if (!data_dir_) return std::unexpected(std::string("unknown path"));
  std::error_code ec;
  std::filesystem::create_directories(*data_dir_, ec);
  if (ec) return std::unexpected(core::os_error_text(ec));
  return *data_dir_ / std::string(token_name(kind_));
}

std::expected<std::optional<std::string>, std::string> TokenStore::read_token_file(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file means no token; any other failure, such as a denied permission, is an
    // error the caller sees.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(core::last_os_error_text());
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close(), which may change errno.
      std::string err = core::last_os_error_text();
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      wipe(text);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  if (!core::is_valid_utf8(text)) {
    wipe(text);
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  std::string_view trimmed = core::trim_unicode(text);
  std::optional<std::string> token;
  // The copy must be made before wipe(text), because trimmed points into that buffer. A file of
  // white space alone gives std::nullopt, like a missing one.
  if (!trimmed.empty()) token = std::string(trimmed);
  wipe(text);
  return token;
}

std::expected<void, std::string> TokenStore::remove_token_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(core::last_os_error_text());
  return {};
}

std::expected<std::optional<std::string>, std::string> TokenStore::get() {
  {
    std::lock_guard lock(cache_.mutex);
    if (cache_.token && !cache_.token->empty()) return std::optional<std::string>(*cache_.token);
  }
  const std::string name(token_name(kind_));
  std::optional<std::string> store_error;
  auto item = secret_lookup(application_, name, answer_limit_);
  if (!item) {
    // The error is only remembered here: a token in the legacy file still wins over it, and it is
    // returned only when that file yields none.
    store_error = item.error();
  } else if (*item) {
    std::string_view trimmed = core::trim_unicode(**item);
    std::optional<std::string> token;
    if (!trimmed.empty()) token = std::string(trimmed);
    wipe(**item);
    if (token) return token;
  }
  auto path = token_path();
  if (!path) return std::unexpected(path.error());
  auto legacy = read_token_file(*path);
  if (!legacy) return std::unexpected(legacy.error());
  if (*legacy) return legacy;
  if (store_error) return std::unexpected(*store_error);
  return std::optional<std::string>{};
}

std::expected<void, std::string> TokenStore::set(std::string_view token) {
  std::string trimmed(core::trim_unicode(token));
  if (trimmed.empty()) return clear();
  const std::string name(token_name(kind_));
  const std::string label =
      product_name_ + (kind_ == TokenKind::Access ? " access token" : " refresh token");
  if (auto stored = secret_store(application_, name, label, trimmed, answer_limit_); !stored) {
    wipe(trimmed);
    return std::unexpected(stored.error());
  }
  auto path = token_path();
  if (!path) {
    wipe(trimmed);
    return std::unexpected(path.error());
  }
  // Reached only once the store has accepted the token, so a failed store call leaves the legacy
  // file in place.
  if (auto removed = remove_token_file(*path); !removed) {
    wipe(trimmed);
    return std::unexpected(removed.error());
  }
  replace_cache(std::move(trimmed));
  return {};
}

std::expected<void, std::string> TokenStore::clear() {
  // Emptied first, so an error further down cannot leave the old token in the cache.
  replace_cache(std::nullopt);
  if (auto cleared = secret_clear(application_, std::string(token_name(kind_)), answer_limit_); !cleared)
    return std::unexpected(cleared.error());
  auto path = token_path();
  if (!path) return std::unexpected(path.error());
  return remove_token_file(*path);
}

}  // namespace velmora::auth_secure
