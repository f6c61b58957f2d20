#pragma once
// Per-call event channel to the page. Messages reach the page's callback in the order sent;
// send() may be called from any thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::bridge {

// Delivers channel messages to one page. The shell's sink marshals to the main thread;
// tests use a recording sink.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Fails with the shell's text once the page that owns the channel is gone.
  // Messages keep their members in the order written ({"type", "data"}, {"status", "contentType"}).
  virtual std::expected<void, std::string> deliver(uint64_t channel_id, const nlohmann::ordered_json& message) = 0;
  // The same for a message the sink may take apart (a chunk's text moved, not copied).
  virtual std::expected<void, std::string> deliver_owned(uint64_t channel_id, nlohmann::ordered_json&& message) {
    return deliver(channel_id, message);
  }

  // A call's reply as a value tape in pieces (value_tape.hpp, the reply's opening first), written
  // from where they are (`keep` holds what they point into until they are written). False when
  // this caller does not take replies so (then the reply goes the usual way) or its page left.
  struct ReplyTape {
    std::vector<std::string_view> pieces;
    std::shared_ptr<const void> keep;
  };
  virtual bool send_reply_tape(ReplyTape) { return false; }
};

class Channel {
 public:
  Channel(uint64_t id, std::shared_ptr<ChannelSink> sink) : id_(id), sink_(std::move(sink)) {}
  uint64_t id() const { return id_; }
  std::expected<void, std::string> send(const nlohmann::ordered_json& message) const {
    if (!sink_) return std::unexpected("channel has no page");
    return sink_->deliver(id_, message);
  }
  std::expected<void, std::string> send(nlohmann::ordered_json&& message) const {
    if (!sink_) return std::unexpected("channel has no page");
    return sink_->deliver_owned(id_, std::move(message));
  }

 private:
  uint64_t id_;
  std::shared_ptr<ChannelSink> sink_;
};

}  // namespace velmora::bridge
