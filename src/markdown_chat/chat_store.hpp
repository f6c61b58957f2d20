#pragma once
// Chat folders inside the chats folder: names made from titles, finding a chat again by its
// front-matter id or its folder name, category folders, summaries, and the per-chat files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "markdown_chat/transcript.hpp"

namespace velmora::markdown_chat {

// "invalid chat id" unless `id` is a version 1-5 UUID in its 36-character form.
std::expected<void, std::string> validate_chat_id(std::string_view id);
bool is_valid_chat_id(std::string_view id);
// Hyphens removed, ASCII letters lower-cased.
std::string compact_uuid_hex(std::string_view id);
std::string title_slug_for_folder(std::string_view title);
std::string slug_to_display_title(std::string_view slug);
// The folder name for a chat inside `holder`; `current` is the chat's present folder, if any.
std::expected<std::string, std::string> chat_folder_name(std::string_view title, std::string_view chat_id,
                                                         const std::filesystem::path& holder,
                                                         const std::optional<std::filesystem::path>& current);

// Visits chat folders (folders holding a regular file conversation.md) depth first in listing
// order, following links but never a link back into the folders being walked; stops at the
// first folder for which `test` is true and returns it.
std::expected<std::optional<std::filesystem::path>, std::string> scan_conversation_leaves(
    const std::filesystem::path& chats, const std::function<bool(const std::filesystem::path&)>& test);
std::expected<std::vector<std::filesystem::path>, std::string> collect_conversation_leaf_dirs(
    const std::filesystem::path& chats);

// A chat's folder, and its transcript when the chat was found by its front-matter id (the
// lookup has read and parsed it already).
struct FoundChat {
  std::filesystem::path dir;
  std::optional<Transcript> transcript;
};
// `resolve_chat_folder` keeping what the lookup read.
std::expected<std::optional<FoundChat>, std::string> resolve_chat(const std::filesystem::path& chats,
                                                                  std::string_view id);

// `resolve_chat` reading the transcript in place (nothing when found by its folder name).
struct FoundChatText {
  std::filesystem::path dir;
  std::unique_ptr<TranscriptText> transcript;
};
std::expected<std::optional<FoundChatText>, std::string> resolve_chat_text(const std::filesystem::path& chats,
                                                                           std::string_view id);

// The chat's folder: by front-matter id, else by a folder name ending in the full id.
std::expected<std::optional<std::filesystem::path>, std::string> find_chat_dir(const std::filesystem::path& chats,
                                                                               std::string_view id);
std::expected<std::optional<std::filesystem::path>, std::string> resolve_chat_folder(
    const std::filesystem::path& chats, std::string_view id);
std::expected<std::optional<std::filesystem::path>, std::string> resolve_transcript_path(
    const std::filesystem::path& data_root, std::string_view id);
std::expected<std::optional<std::filesystem::path>, std::string> scheduled_state_path(
    const std::filesystem::path& data_root, std::string_view id);

// Removes empty category folders from `start` upwards, never the chats folder itself.
void prune_empty_category_ancestors(const std::filesystem::path& start, const std::filesystem::path& chats);

// Category names as the sidebar sends them, normalised: at most two.
std::vector<std::string> normalize_category_path(const std::vector<std::string>& names);

struct ChatSummary {
  std::string id;
  std::string title;
  int64_t updated_at = 0;
  std::string preview;
  std::optional<std::vector<std::string>> category_path;
  bool category_path_manual = false;
  std::optional<int32_t> category_auto_at_user_turns;
  bool schedule_hub = false;

  nlohmann::ordered_json to_json() const;  // members in their documented order
};

std::optional<ChatSummary> chat_summary_from_markdown(std::string_view text);
std::optional<ChatSummary> chat_summary_from_transcript(const Transcript& t);

// All chats of a chats folder, newest first (adopting titles of folders renamed by hand).
std::expected<std::vector<ChatSummary>, std::string> list_summaries_from_chats_dir(const std::filesystem::path& chats);

// The list with the token of this listing; or, when `known` is the token of the chats folder's
// last listing and nothing that listing read has changed since, only `unchanged`.
struct ChatList {
  std::string token;
  bool unchanged = false;
  std::vector<ChatSummary> chats;
};
std::expected<ChatList, std::string> list_chats_since(const std::filesystem::path& chats, std::string_view known);

// The default content of scheduled.json.
const std::string& default_scheduled_state_json();

// The first message with this id (trimmed), exactly or else ignoring ASCII case.
std::optional<size_t> find_message_index(const std::vector<ChatMessage>& messages, std::string_view id);

}  // namespace velmora::markdown_chat
