/*
 * Makes folder names from chat titles and ids, turns slugs back into titles and tidies category
 * names. chat_folder_name joins the pieces: it checks the id, slugs the title and appends as much
 * of the id's hex as a free name in the holder folder needs. No state is kept between calls; only
 * chat_folder_name looks at the disk, and it creates nothing.
 */
#include "markdown_chat/chat_store.hpp"

#include "markdown_chat/chat_walk.hpp"
#include "data_folder/fs_util.hpp"
#include "data_folder/data_folder.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/core/text.hpp"

namespace velmora::markdown_chat {
namespace fs = std::filesystem;
namespace fsx = data_folder::fsx;
using data_folder::paths_equal;

namespace {

using core::ascii_lower;

bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Sets `width` to the character's length in bytes whatever the answer, so the caller can step over
// it whole. A character that trims away to nothing is white space.
bool is_whitespace_char(std::string_view s, size_t i, size_t* width) {
  *width = core::utf8_width(static_cast<unsigned char>(s[i]));
  std::string_view one = s.substr(i, *width);
  return core::trim_unicode(one).empty();
}

}  // namespace

bool is_valid_chat_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!core::is_hex_digit(c)) {
      return false;
    }
  }
  // In a UUID, position 14 holds the version and 19 the variant. A version 7 id or the all-zero
  // one is therefore refused, though its shape is right.
  if (id[14] < '1' || id[14] > '5') return false;
  return std::string_view("89abAB").find(id[19]) != std::string_view::npos;
}

std::expected<void, std::string> validate_chat_id(std::string_view id) {
  if (!is_valid_chat_id(id)) return std::unexpected(std::string("invalid chat id"));
  return {};
}

std::string compact_uuid_hex(std::string_view id) {
  std::string out;
  for (char c : id)
    if (c != '-') out += c;
  return ascii_lower(out);
}

// Keeps ASCII letters and digits, lower-cased, with one hyphen for each run of anything else
// between them: "Hello, World!" gives "hello-world". A title with neither gives "chat".
std::string title_slug_for_folder(std::string_view title) {
  std::string_view t = core::trim_unicode(title);
  std::string out;
  // A hyphen is owed, and is written only once another letter or digit follows.
  bool pending = false;
  for (size_t i = 0; i < t.size();) {
    // Tested before each character, which adds two bytes at most (hyphen and letter), so a slug
    // stops at 73 bytes or fewer.
    if (out.size() > 71) break;
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (is_ascii_alnum(c)) {
      if (pending && !out.empty()) out += '-';
      out += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      pending = false;
    } else if (!out.empty()) {
      pending = true;
    }
    i += core::utf8_width(c);
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) out = "chat";
  std::string lower = ascii_lower(out);
  // Windows reserves these names for devices, so "con" becomes "con-folder" and "com1" becomes
  // "com1-x".
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") {
    out += "-folder";
  } else if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '0' &&
             lower[3] <= '9') {
    out += "-x";
  }
  return out;
}

// Empty pieces are dropped, so doubled hyphens leave no extra space: "my--first-CHAT" gives "My
// First Chat".
std::string slug_to_display_title(std::string_view slug) {
  std::string out;
  size_t start = 0;
  while (start <= slug.size()) {
    size_t end = slug.find('-', start);
    if (end == std::string_view::npos) end = slug.size();
    std::string_view piece = slug.substr(start, end - start);
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      std::string word(piece);
      for (size_t k = 0; k < word.size(); ++k) {
        char& c = word[k];
        if (k == 0) {
          if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
          c = char(c - 'A' + 'a');
        }
      }
      out += word;
    }
    // After the last piece this is one past the slug's size, which ends the loop.
    start = end + 1;
  }
  return out;
}

std::expected<std::string, std::string> chat_folder_name(std::string_view title, std::string_view chat_id,
                                                         const fs::path& holder, const std::optional<fs::path>& current) {
  if (auto r = validate_chat_id(chat_id); !r) return std::unexpected(r.error());
  auto too_long = [](const std::string& name) { return name.size() > 200; };
  // An untitled chat carries its whole id, hyphens included, and the disk is not asked.
  if (ascii_lower(core::trim_unicode(title)) == "new chat") {
    std::string name = "new-chat--" + std::string(chat_id);
    if (too_long(name)) return std::unexpected(std::string("conversation folder name too long"));
    return name;
  }
  std::string slug = title_slug_for_folder(title);
  std::string compact = compact_uuid_hex(chat_id);
  // Starts with six hex digits and adds one each time the name is taken: "trip--1a2b3c", then
  // "trip--1a2b3c4", up to all 32.
  for (size_t k = 6; k <= 32; ++k) {
    std::string name = slug + "--" + compact.substr(0, k);
    if (too_long(name)) return std::unexpected(std::string("conversation folder name too long"));
    fs::path candidate = holder / name;
    // Must come before the existence test: the chat's own folder exists, and would otherwise push
    // it to a longer suffix.
    if (current && paths_equal(candidate, *current)) return name;
    if (!fsx::exists(candidate)) return name;
  }
  return std::unexpected(std::string("could not allocate unique folder suffix"));
}

std::vector<std::string> normalize_category_path(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& raw : names) {
    // Counts the names kept, not those read: "", "a", "b", "c" gives "a" and "b".
    if (out.size() >= 2) break;
    // Runs of white space become one space (which also trims).
    std::string joined;
    bool in_space = true;
    for (size_t i = 0; i < raw.size();) {
      size_t w;
      if (is_whitespace_char(raw, i, &w)) {
        in_space = true;
      } else {
        if (in_space && !joined.empty()) joined += ' ';
        in_space = false;
        joined.append(raw, i, w);
      }
      i += w;
    }
    std::string stripped;
    for (char c : joined)
      if (c != '/' && c != '\\') stripped += c;
    // Removing a slash can bare a space at either end, as "/ work" does, so the name is trimmed
    // again.
    std::string_view t = core::trim_unicode(stripped);
    size_t bytes = 0, chars = 0;
    // The limit is 48 characters, not bytes, and each step takes a whole character, so the cut
    // does not split one.
    while (bytes < t.size() && chars < 48) {
      bytes += core::utf8_width(static_cast<unsigned char>(t[bytes]));
      ++chars;
    }
    // The cut can fall just after a space, hence one more trim.
    std::string name(core::trim_unicode(t.substr(0, bytes)));
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace velmora::markdown_chat
