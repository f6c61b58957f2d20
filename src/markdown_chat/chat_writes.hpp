#pragma once
// Writes of one chat's transcript off the main thread, in the order they were asked for.
//
// A streaming reply is stored again and again while it grows; on a long chat each of those
// rewrites (read, parse, render, write, sync, rename) takes longer than the page's pause between
// them. The update command therefore runs on the task runtime, one write per chat at a time: an
// update that comes while a write of the same chat runs waits, and a newer update of the same
// message replaces the one waiting (only the newest text matters, and the last write stores the
// last text). Every other command that reads or changes a chat first waits until that chat has
// no write running or waiting, so that it sees, and comes after, every update sent before it.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::markdown_chat {

// One message's new text.
struct MessageEdit {
  std::string message_id;
  std::string content;
};
using EditResult = std::expected<void, std::string>;
// Applies edits to the chat in one write; one result per edit, in their order.
using ApplyEdits = std::function<std::vector<EditResult>(const std::vector<MessageEdit>&)>;

// An edit's place in its chat's next write.
struct WriteTurn {
  std::string chat_key;
  std::shared_ptr<struct WriteBatch> batch;
  size_t slot = 0;
  bool starts = false;  // this edit opened the write: its thread runs it
};

// Puts `edit` into the chat's next write (`chat_key`: the chat id, compared ignoring ASCII case):
// the write waiting for its turn, where it replaces an edit of the same message, or a new one.
// Called in the order the edits were asked for.
WriteTurn reserve_write(std::string_view chat_key, MessageEdit edit);
// Waits for the edit's write: the thread of the edit that opened it runs it with `apply` once the
// chat's running write ended; the others wait for it. Returns the result of this edit.
EditResult take_turn(const WriteTurn& turn, const ApplyEdits& apply);

// Waits until the chat has no write running or waiting.
void settle_chat_writes(std::string_view chat_key);

// `core::atomic_write` of a chat's transcript, with the file noted as being written meanwhile
// (a leftover temporary file of a file being written is not removed).
std::expected<void, std::string> write_transcript(const std::filesystem::path& file, std::string_view bytes);

// Removes `conversation.md.tmp` from the chat folder `dir`, unless the transcript beside it is
// being written now: what a crash during a write left behind.
void remove_leftover_temporary(const std::filesystem::path& dir);

// Once per chats folder and process, on a thread of its own: removes every leftover
// `conversation.md.tmp` under `chats` that is older than the process.
void sweep_leftover_temporaries_once(const std::filesystem::path& chats);

// For tests: called in each write of `write_transcript` before the bytes are written.
void set_transcript_write_hook_for_tests(std::function<void(const std::filesystem::path&)> hook);

}  // namespace velmora::markdown_chat
