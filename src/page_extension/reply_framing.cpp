/*
 * Turns the items a tape reader reports into build steps of four numbers. A key adds no step: its
 * number waits in key_ until the next add puts it in that value's step.
 */
#include "reply_framing.hpp"

#include <string_view>

#include "utf16_text.hpp"

namespace velmora::page {

void StepMaker::add(char kind, uint32_t a) {
  out_.steps.insert(out_.steps.end(), {static_cast<uint32_t>(static_cast<unsigned char>(kind)), a, 0, key_});
  key_ = 0;
}

void StepMaker::number(double d) {
  // Added before the push, so the step holds this number's own index, 0 for the first.
  add(tape::kNumber, static_cast<uint32_t>(out_.numbers.size()));
  out_.numbers.push_back(d);
}

void StepMaker::string(const unsigned char* bytes, size_t n, bool is_key) {
  if (!is_key) {
    add(tape::kString, strings_++);
    spans_.emplace_back(static_cast<size_t>(bytes - base_), n);
    return;
  }
  const std::string_view name(reinterpret_cast<const char*>(bytes), n);
  for (const auto& [seen, number] : known_)
    if (seen == name) {
      key_ = number;
      return;
    }
  Utf16Text decoder;
  decoder.feed(bytes, n, out_.keys);
  decoder.finish(out_.keys);
  out_.key_ends.push_back(static_cast<uint32_t>(out_.keys.size()));
  // Counted after the push: the first key is 1, and 0 means no key.
  key_ = static_cast<uint32_t>(out_.key_ends.size());
  // Looked up while there are few (a list's records share theirs); more are each new.
  if (known_.size() < 64) known_.emplace_back(name, key_);
}

}  // namespace velmora::page
