#pragma once
// The channel's records as the extension's reader thread hands them to the page: every record
// passes as its bytes, except that a chunk record's text ('C') is decoded into UTF-16 and its
// record replaced by a text record ('T', no payload, the chunk's token) whose text is the next of
// the batch's texts. Consecutive chunk records of one body become one text record; a record of
// any other kind or token in between starts a new one. A record's text ends whole: a character
// cut by the record's end becomes U+FFFD, never carried into the next record. Records may be cut
// anywhere between two reads; a text record is never joined across batches. No GTK or WebKit
// type: the reader thread gives it the bytes it read, the page gets what it made.
#include <cstddef>
#include <string>
#include <vector>

#include "record_head.hpp"
#include "utf16_text.hpp"

namespace velmora::page {

class RecordParser {
 public:
  // A read's records, parsed into `bytes` and `texts` (a batch of their own or one begun before:
  // a text record is not joined to one of an earlier call).
  void parse(const unsigned char* data, size_t n, std::string& bytes, std::vector<std::u16string>& texts);

  // A text's buffer given back for its memory (kept while fewer than kSpare are, and only when it
  // holds at most kSpareCharacters: the buffer of a large read's text goes back to the system).
  void recycle(std::u16string&& text);

  static constexpr size_t kSpareCharacters = 64 * 1024;

 private:
  static constexpr size_t kSpare = 2;
  std::u16string& text_record(std::string& bytes, std::vector<std::u16string>& texts);

  RecordHead head_;
  size_t left_ = 0;
  bool in_record_ = false, in_text_ = false;
  size_t text_end_ = std::string::npos;  // where the batch's bytes end after its last text record
  char text_token_[kTokenLength];
  Utf16Text decoder_;
  std::vector<std::u16string> spare_;
};

}  // namespace velmora::page
