#pragma once
// A reply on the replies' socket: a record (record_head.hpp) whose payload is read whole into one
// buffer of its length. A reply of JSON text ('R', and any kind but 'V') is left to the page's
// engine to parse; a reply written as a tape ('V', value_tape.hpp) is read as its bytes arrive:
// each whole item becomes a step of the value's build and each string a span of the buffer, to be
// made an engine string off the main loop. No GTK or WebKit type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "record_head.hpp"
#include "value_tape.hpp"

namespace velmora::page {

// A tape's value as the page's bridge builds it: one step per item in the tape's order (four
// numbers each: the tag; for a string its place among the reply's strings, for an array or
// object its count, for a number its place in `numbers`; 0; the key's place in the key list plus
// one, 0 outside an object), and the distinct keys one after another in `keys`, each ending at
// its `key_ends`.
struct TapeSteps {
  std::vector<uint32_t> steps;
  std::vector<double> numbers;
  std::u16string keys;
  std::vector<uint32_t> key_ends;
};

// A string of the tape: its offset in the reply's buffer and its length in bytes.
using Span = std::pair<size_t, size_t>;

// The tape reader's sink: the steps, the strings' spans and the keys.
class StepMaker {
 public:
  StepMaker(TapeSteps& out, const unsigned char* base) : out_(out), base_(base) {}

  void null() { add(tape::kNull, 0); }
  void boolean(bool b) { add(b ? tape::kTrue : tape::kFalse, 0); }
  void number(double d);
  void array(uint32_t n) { add(tape::kArray, n); }
  void object(uint32_t n) { add(tape::kObject, n); }
  void string(const unsigned char* bytes, size_t n, bool is_key);

  // The strings found and not yet taken.
  std::vector<Span>& spans() { return spans_; }

 private:
  void add(char kind, uint32_t a);

  TapeSteps& out_;
  const unsigned char* base_;  // the reply's buffer
  std::vector<Span> spans_;
  uint32_t strings_ = 0;  // of the reply so far
  uint32_t key_ = 0;
  std::vector<std::pair<std::string, uint32_t>> known_;  // keys seen, for their number
};

// One reply's payload as it arrives in its buffer (which holds what came before: it is filled
// from its start).
class ReplyFrame {
 public:
  ReplyFrame(const RecordHead& head, const unsigned char* buffer, TapeSteps& steps)
      : tape_(head.kind() == 'V'), length_(head.length()), token_(head.token()), maker_(steps, buffer),
        buffer_(buffer) {}

  bool tape() const { return tape_; }
  size_t length() const { return length_; }
  const std::string& token() const { return token_; }

  // The buffer's first `got` bytes have arrived: a tape's items whole by now become steps.
  void arrived(size_t got) {
    if (!tape_ || !readable_) return;
    readable_ = reader_.read(buffer_, got, maker_);
  }
  // Whether a tape was found not to be well formed (the rest of it is not read).
  bool refused() const { return tape_ && !readable_; }
  // A tape's strings found and not yet taken.
  std::vector<Span>& spans() { return maker_.spans(); }
  // Once all of the payload arrived: whether a tape held one well-formed value (else the page
  // gets null for it: "not JSON").
  bool readable() const { return readable_ && reader_.done(); }

 private:
  bool tape_;
  size_t length_;
  std::string token_;
  StepMaker maker_;
  const unsigned char* buffer_;
  tape::Reader reader_;
  bool readable_ = true;
};

}  // namespace velmora::page
