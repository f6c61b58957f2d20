#pragma once
// A chat's commands off the main thread, in the order they were asked for.
//
// On a long chat every rewrite of the transcript (read, parse, render, write, sync, rename) takes
// longer than the page's pause between a streaming reply's updates, and longer than a window may
// stand still. The store's commands on a chat therefore run on the task runtime, each in its
// place in the chat's line: the place is taken on the main thread where the request is read, so
// a chat's commands run, and see each other's writes, in the order the page sent them; commands
// on different chats run side by side. A command replies once its write is durable.
//
// Updates of a message's text share places: an update that comes while the chat's line ends in a
// write of updates that has not started joins it, where a newer text of the same message
// replaces the older (only the newest text matters, and the last write stores the last text).
//
// A change of the data folder (a move copies the chats) comes after every chat command that took
// its place before it, and the commands that take theirs after it wait until it ended: nothing
// is written to the old folder after the copy.
#include <chrono>
#include <cstdint>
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

// A command's place in its chat's line.
struct ChatTurn {
  std::string chat_key;
  std::shared_ptr<struct LinePlace> place;
};

// Takes the next place in the line of chat `chat_key` (the chat id, compared ignoring ASCII case
// and surrounding white space). Called in the order the commands were asked for.
ChatTurn reserve_turn(std::string_view chat_key);
// Waits until the turn is first in its line and no change of the data folder taken before it is
// pending.
void begin_turn(const ChatTurn& turn);
// Leaves the line; the next place's command may start.
void end_turn(const ChatTurn& turn);

// Runs `body` in the turn: after every command before it on the chat, before every one after it.
template <class F>
auto in_turn(const ChatTurn& turn, F&& body) -> decltype(body()) {
  struct Leave {
    const ChatTurn& turn;
    ~Leave() { end_turn(turn); }
  };
  begin_turn(turn);
  Leave leave{turn};
  return body();
}

// A change of the data folder's place among the chats' commands (`after_every_chat_command`).
uint64_t reserve_folder_change();
void begin_folder_change(uint64_t change);
void end_folder_change(uint64_t change);

// Runs `change` (a change of the data folder) once every chat command that took its place before
// this call ended; a command that takes its place meanwhile waits until `change` returned.
template <class F>
auto after_every_chat_command(F&& change) -> decltype(change()) {
  struct Leave {
    uint64_t change;
    ~Leave() { end_folder_change(change); }
  };
  Leave leave{reserve_folder_change()};
  begin_folder_change(leave.change);
  return change();
}

// Waits until no chat command has a place in any line (each one that took a place has ended),
// for at most `most`; true when none has. For the program's end: the window closed, the commands
// the page sent before finish their writes.
bool wait_for_chat_lines(std::chrono::milliseconds most);

// An edit's place in its chat's next write.
struct WriteTurn {
  std::string chat_key;
  std::shared_ptr<struct WriteBatch> batch;
  size_t slot = 0;
  bool starts = false;  // this edit opened the write: its thread runs it
};

// Puts `edit` into the chat's next write (`chat_key` as for `reserve_turn`): the write of edits
// that ends the chat's line and has not started, where it replaces an edit of the same message,
// or a new one at the end of the line. Called in the order the edits were asked for.
WriteTurn reserve_write(std::string_view chat_key, MessageEdit edit);
// Waits for the edit's write: the thread of the edit that opened it runs it with `apply` in its
// turn (`begin_turn`); the others wait for it. Returns the result of this edit.
EditResult take_turn(const WriteTurn& turn, const ApplyEdits& apply);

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
