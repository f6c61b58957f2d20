#pragma once
// Early return of a failed std::expected from a function returning std::expected:
//   VELMORA_TRY(chat_id, call.arg<std::string>("chatId"));    // declares chat_id
//   VELMORA_TRY_SET(record.title, r.string("title"));          // assigns to an existing object
//   VELMORA_CHECK(write_all(fd, bytes));                       // std::expected<void, E>
// The error is moved into std::unexpected, so the caller's error type must take it.
#include <expected>
#include <utility>

#define VELMORA_CONCAT_INNER(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT_INNER(a, b)

#define VELMORA_TRY(var, expr)                                               \
  auto VELMORA_CONCAT(var, _result_) = (expr);                                \
  if (!VELMORA_CONCAT(var, _result_))                                         \
    return std::unexpected(std::move(VELMORA_CONCAT(var, _result_)).error()); \
  auto var = std::move(*VELMORA_CONCAT(var, _result_))

#define VELMORA_TRY_SET(target, expr)                                \
  do {                                                               \
    auto velmora_result_ = (expr);                                   \
    if (!velmora_result_) return std::unexpected(std::move(velmora_result_).error()); \
    target = std::move(*velmora_result_);                            \
  } while (0)

#define VELMORA_CHECK(expr)                                          \
  do {                                                               \
    auto velmora_result_ = (expr);                                   \
    if (!velmora_result_) return std::unexpected(std::move(velmora_result_).error()); \
  } while (0)
