#include "record_parser.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmora::page {

// The text that a chunk record's text goes to: the batch's last, or a new text record (for a
// record begun in an earlier batch, its text goes on in a text record of this one).
std::u16string& RecordParser::text_record(std::string& bytes, std::vector<std::u16string>& texts) {
  if (text_end_ != bytes.size() || texts.empty()) {
    bytes.push_back('T');
    bytes.append(4, '\0');
    bytes.append(text_token_, kTokenLength);
    std::u16string text;
    if (!spare_.empty()) {
      text = std::move(spare_.back());
      spare_.pop_back();
    }
    text.clear();
    texts.push_back(std::move(text));
    text_end_ = bytes.size();
  }
  return texts.back();
}

void RecordParser::parse(const unsigned char* data, size_t n, std::string& bytes, std::vector<std::u16string>& texts) {
  text_end_ = std::string::npos;
  size_t at = 0;
  while (at < n) {
    if (!in_record_) {
      at += head_.take(data + at, n - at);
      if (!head_.whole()) break;
      head_.clear();
      in_record_ = true;
      left_ = head_.length();
      in_text_ = head_.kind() == 'C';
      if (in_text_) {
        // Joined to the text record just before it when it is the same body's.
        if (!(text_end_ == bytes.size() && std::memcmp(text_token_, head_.token().data(), kTokenLength) == 0))
          text_end_ = std::string::npos;
        std::memcpy(text_token_, head_.token().data(), kTokenLength);
        text_record(bytes, texts);
      } else {
        bytes.append(head_.bytes(), kRecordHead);
      }
    } else {
      const size_t take = std::min(left_, n - at);
      if (in_text_)
        decoder_.feed(data + at, take, text_record(bytes, texts));
      else
        bytes.append(reinterpret_cast<const char*>(data + at), take);
      left_ -= take;
      at += take;
    }
    if (in_record_ && left_ == 0) {
      // A record's text ends whole: a character is never carried into the next record.
      if (in_text_) decoder_.finish(text_record(bytes, texts));
      in_record_ = in_text_ = false;
    }
  }
}

void RecordParser::recycle(std::u16string&& text) {
  if (spare_.size() < kSpare && text.capacity() <= kSpareCharacters) spare_.push_back(std::move(text));
}

}  // namespace velmora::page
