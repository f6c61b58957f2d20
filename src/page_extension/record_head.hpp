#pragma once
// The head of a record on either of a document's sockets (page_rules.hpp gives its layout: the
// kind byte, the payload's length, the body's token), as it arrives: cut anywhere, it is whole
// once kRecordHead bytes were taken. No GTK or WebKit type.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "page_rules.hpp"

namespace velmora::page {

class RecordHead {
 public:
  // Takes what the head still lacks of [bytes, bytes + n); returns how many bytes it took.
  size_t take(const unsigned char* bytes, size_t n) {
    const size_t want = std::min(kRecordHead - have_, n);
    std::memcpy(head_ + have_, bytes, want);
    have_ += want;
    return want;
  }
  // Where the rest of the head goes, and how much of it is missing (for a read straight into it).
  char* rest() { return head_ + have_; }
  size_t missing() const { return kRecordHead - have_; }
  void added(size_t n) { have_ += n; }

  bool whole() const { return have_ == kRecordHead; }
  // Ready for the next record's head.
  void clear() { have_ = 0; }

  char kind() const { return head_[0]; }
  size_t length() const {
    size_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<size_t>(static_cast<unsigned char>(head_[1 + i])) << (8 * i);
    return n;
  }
  std::string_view token() const { return {head_ + 5, kTokenLength}; }
  const char* bytes() const { return head_; }

 private:
  char head_[kRecordHead];
  size_t have_ = 0;
};

}  // namespace velmora::page
