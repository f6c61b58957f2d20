#pragma once
// The chat store's tests: the shared command harness with a data folder activated through the
// command the interface uses.
#include "harness/command_harness.hpp"
#include "markdown_chat/transcript.hpp"

namespace velmora::test {

using namespace velmora::bridge;

class StoreHarness : public CommandHarness {
 public:
  StoreHarness() : CommandHarness("store") {}

  // Activates a fresh data folder `<base>/data` and returns it.
  fs::path activate() {
    fs::path root = base / "data";
    fs::create_directories(root);
    ok("desktop_set_chat_root", Json{{"path", root.string()}, {"migrateFrom", nullptr}});
    return root;
  }

  const fs::path& base = tmp;
};

// A transcript of chat `id` holding one user message with `text`.
inline std::string one_message_transcript(const std::string& id, const std::string& text) {
  return markdown_chat::render_chat_markdown({id, "T", "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"},
                                             {{"11111111-1111-4111-8111-111111111111", "user", text, 5}});
}

// Writes that transcript as the chat folder `dir`'s conversation.md.
inline void write_chat(const fs::path& dir, const std::string& id, const std::string& text = "hello") {
  spit(dir / "conversation.md", one_message_transcript(id, text));
}

}  // namespace velmora::test
