/*
 * Finds a chat's files from its id, supplies the default scheduled-state JSON and looks up
 * messages by id. Both path functions resolve the chat's folder under the data root's chats folder
 * and differ only in the file name they append.
 */
#include "markdown_chat/chat_store.hpp"

#include "data_folder/data_folder.hpp"
#include "velmora/core/text.hpp"

namespace velmora::markdown_chat {
namespace fs = std::filesystem;
using data_folder::chats_dir;

using core::ascii_lower;

std::expected<std::optional<fs::path>, std::string> resolve_transcript_path(const fs::path& data_root,
                                                                            std::string_view id) {
  auto dir = resolve_chat_folder(chats_dir(data_root), id);
  // Passes on both other outcomes as they are: an error with its text, and a chat not found as an
  // empty optional. Callers must test for both before using the path, whose file is not checked
  // here.
  if (!dir || !*dir) return dir;
  return **dir / "conversation.md";
}

std::expected<std::optional<fs::path>, std::string> scheduled_state_path(const fs::path& data_root,
                                                                         std::string_view id) {
  auto dir = resolve_chat_folder(chats_dir(data_root), id);
  if (!dir || !*dir) return dir;
  return **dir / "scheduled.json";
}

// The text is built on the first call and kept for the life of the process, so the returned
// reference stays valid.
const std::string& default_scheduled_state_json() {
  static const std::string text = [] {
    struct Def { const char *id, *title, *description, *system, *user; };
    const Def defs[] = {
        {"daily-summary", "Daily summary", "Summarize the conversation highlights from the last day.",
         "You are Velmora's scheduled assistant. Produce a concise, factual summary. Use the same language as the "
         "conversation.",
         "Summarize this conversation for the user. Include key decisions, open questions, and suggested next steps."},
        {"weekly-review", "Weekly review", "Reflect on the thread and list themes, progress, and follow-ups.",
         "You are Velmora's scheduled assistant. Write a structured weekly review with short sections.",
         "Review the conversation below and produce a weekly review: themes, progress, blockers, and recommended "
         "actions."},
        {"research-digest", "Research digest", "Extract claims, sources mentioned, and gaps for further research.",
         "You are Velmora's research assistant. Be precise; separate facts from speculation.",
         "From this conversation, produce a research digest: main claims, cited or implied sources, and open research "
         "questions."},
    };
    // The ordered kind writes keys in the order they are added below; plain nlohmann::json would
    // sort them by name.
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    doc["taskDefinitions"] = nlohmann::ordered_json::array();
    for (const auto& d : defs) {
      nlohmann::ordered_json def;
      def["id"] = d.id;
      def["title"] = d.title;
      def["description"] = d.description;
      def["systemPrompt"] = d.system;
      def["userPromptTemplate"] = d.user;
      // A fixed 0 instead of the clock keeps the text the same in each run.
      def["createdAt"] = 0;
      def["updatedAt"] = 0;
      doc["taskDefinitions"].push_back(std::move(def));
    }
    doc["runs"] = nlohmann::ordered_json::array();
    return doc.dump(2) + "\n";
  }();
  return text;
}

// An exact match anywhere wins over one that differs only in case: with ids "AB" and "ab", looking
// for "ab" gives 1, not 0. That is why there are two passes. Among equal matches the first wins.
// Only the wanted id is trimmed, not the stored ones.
std::optional<size_t> find_message_index(const std::vector<ChatMessage>& messages, std::string_view id) {
  std::string_view wanted = core::trim_unicode(id);
  for (size_t i = 0; i < messages.size(); ++i)
    if (messages[i].id == wanted) return i;
  std::string lower = ascii_lower(wanted);
  for (size_t i = 0; i < messages.size(); ++i)
    if (ascii_lower(messages[i].id) == lower) return i;
  return std::nullopt;
}

}  // namespace velmora::markdown_chat
