#pragma once
// Inside the chat store: the walk of the chats folder and the small text helpers its parts
// share. Not for use outside src/markdown_chat.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::markdown_chat::store_detail {

// A chat folder met by the walk: its path and its conversation.md, open for reading (-1 when
// it is a regular file that could not be opened).
struct Leaf {
  const std::filesystem::path& parent;
  std::string_view name;
  int transcript;
  size_t size;  // of the open transcript
  std::filesystem::path dir() const { return parent / name; }
};
using LeafVisit = std::function<bool(const Leaf&)>;

// Depth-first walk; `visit` returns true to stop. Folders already open on the way down (by
// device and inode) are not entered again, so links cannot make the walk go round forever. A
// link is followed only when it leads to a folder inside the data folder (the parent of `dir`).
std::expected<bool, std::string> walk(const std::filesystem::path& dir, std::set<std::pair<dev_t, ino_t>>& open,
                                      const LeafVisit& visit);

// The transcript's text into `text`, read from its open file; "stream did not contain valid
// UTF-8" when it is not UTF-8.
std::expected<void, std::string> read_leaf_text(const Leaf& leaf, std::string& text);
// A whole file's text, with the same check.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& p);

// A folder name as text; empty when it is not valid UTF-8.
std::string name_text(const std::filesystem::path& p);

}  // namespace velmora::markdown_chat::store_detail
