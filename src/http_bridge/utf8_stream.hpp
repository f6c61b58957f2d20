#pragma once
// UTF-8 helpers for streamed bodies: cut text only at character boundaries and tell a
// character cut off at the end of a read from a malformed sequence.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::http_bridge {

struct Utf8Scan {
  size_t valid_up_to = 0;  // length of the longest valid prefix
  // 0 when the text is valid or ends in a truncated (but so far valid) sequence; otherwise
  // the length of the malformed sequence at valid_up_to.
  size_t error_len = 0;
  bool whole = false;  // the text is valid as a whole
};

Utf8Scan scan_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, each malformed sequence (and a truncated one at the end) replaced
// by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Turns a sequence of reads into text pieces that never split a character.
class Utf8ChunkSplitter {
 public:
  struct Piece {
    std::string text;        // ready to send; may be empty
    bool malformed = false;  // bytes followed that can never start a valid character
  };
  // Appends one read. Up to three bytes of a character cut off at the end are held back.
  Piece push(std::string_view bytes);
  // The same for a read the splitter may take: a valid read (all but a character cut at its
  // end) becomes the piece's text in its own memory, without a copy.
  Piece push(std::string&& bytes);
  // The end of the body: the held-back bytes, decoded with replacement.
  std::string finish();
  size_t held() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace velmora::http_bridge
