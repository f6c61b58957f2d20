/*
 * Rebuilds a streamed message from its pieces: an addition is accepted when it starts at the kept
 * length and the digest, carried on over the new units, matches the sender's. Length and digest
 * are stored beside the text, so an addition is hashed without going over the earlier text again.
 * One mutex guards the list, which runs from the latest update to the oldest and is cut at
 * `kKeptTexts`.
 */
#include "markdown_chat/streamed_text.hpp"

#include <cstdio>
#include <list>
#include <mutex>

#include "velmora/core/text.hpp"

namespace velmora::markdown_chat {
namespace {

constexpr uint32_t kFnvStart = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

struct Kept {
  std::string chat_key;
  std::string message_id;
  std::string text;
  int64_t units = 0;  // UTF-16 code units of `text`
  uint32_t digest = kFnvStart;
};

// Adds the UTF-16 code units of `utf8` (valid UTF-8, as the command's JSON text is) to a
// digest and a count.
void add_units(std::string_view utf8, uint32_t& digest, int64_t& units) {
  auto unit = [&](uint32_t u) {
    digest = (digest ^ u) * kFnvPrime;
    ++units;
  };
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = b;
    size_t n = 1;
    if (b >= 0xF0) {
      cp = b & 0x07u;
      n = 4;
    } else if (b >= 0xE0) {
      cp = b & 0x0Fu;
      n = 3;
    } else if (b >= 0xC0) {
      cp = b & 0x1Fu;
      n = 2;
    }
    // For "é" (C3 A9) this gives 0x03 << 6 | 0x29 = 0xE9; the bound on `i + k` stops a sequence
    // cut short from being read past the end.
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    i += n;
    if (cp >= 0x10000) {
      // U+1F389 leaves 0xF389, which splits into 0xD83C and 0xDC00 + 0x389 = 0xDF89: two units for
      // one character.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
}

std::string hex(uint32_t v) {
  char out[9];
  std::snprintf(out, sizeof out, "%08x", v);
  return out;
}

std::mutex g_mutex;
std::list<Kept> g_kept;  // the most recently updated first

}  // namespace

std::string text_digest(std::string_view utf8) {
  uint32_t digest = kFnvStart;
  int64_t units = 0;
  add_units(utf8, digest, units);
  return hex(digest);
}

std::expected<std::string, std::string> text_after_update(std::string_view chat_key, std::string_view message_id,
                                                          std::string content, std::optional<int64_t> at,
                                                          const std::optional<std::string>& digest) {
  const std::string key = core::ascii_lower(chat_key);
  std::lock_guard lock(g_mutex);
  auto it = g_kept.begin();
  while (it != g_kept.end() && (it->chat_key != key || it->message_id != message_id)) ++it;
  if (at) {
    if (!digest) return std::unexpected(std::string("an update that adds to a message's text needs its digest"));
    if (it == g_kept.end() || it->units != *at) return std::unexpected(std::string(kUpdateDoesNotFollow));
    // Worked out on copies, so a digest that does not match leaves the kept entry as it was.
    uint32_t d = it->digest;
    int64_t units = it->units;
    add_units(content, d, units);
    if (hex(d) != *digest) return std::unexpected(std::string(kUpdateDoesNotFollow));
    it->text += content;
    it->units = units;
    it->digest = d;
    // Moves the node without copying its text; `it` stays valid.
    g_kept.splice(g_kept.begin(), g_kept, it);
    return g_kept.front().text;
  }
  // The old entry goes first, so a message has at most one.
  if (it != g_kept.end()) g_kept.erase(it);
  Kept kept{key, std::string(message_id), std::move(content)};
  add_units(kept.text, kept.digest, kept.units);
  g_kept.push_front(std::move(kept));
  while (g_kept.size() > kKeptTexts) g_kept.pop_back();
  return g_kept.front().text;
}

}  // namespace velmora::markdown_chat
