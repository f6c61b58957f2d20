#pragma once
// Stream cancellation: a one-value signal per running stream, the process-wide table of
// running streams by request id, and the table of ids cancelled before their stream
// registered. Each table has its own lock and the two are never held together.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::http_bridge {

inline constexpr std::string_view kAborted = "aborted";

// A single-value cell holding "cancelled", false at first. The stream side may install a
// waker that is called when the cell is set or closed.
class CancelCell {
 public:
  void set();
  void close();
  // True once the value is true or the sender is gone.
  bool stop_requested() const;
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mutex_;
  bool value_ = false;
  bool closed_ = false;
  std::function<void()> waker_;
};

// The only sender of a cell; dropping it closes the cell.
class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<CancelCell> cell) : cell_(std::move(cell)) {}
  CancelSender(CancelSender&& other) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender();
  void cancel() const;
  const CancelCell* cell() const { return cell_.get(); }

 private:
  std::shared_ptr<CancelCell> cell_;
};

class StreamCancellations {
 public:
  // How many ids cancelled with no stream registered are remembered; the oldest go first.
  static constexpr size_t kPendingCapacity = 1024;

  static StreamCancellations& global();

  // Registers a stream: the receiving side of its signal, or "aborted" when the id was
  // cancelled before (also by a cancel that arrived while registering).
  std::expected<std::shared_ptr<CancelCell>, std::string> register_stream(const std::string& id);
  // Removes the id from both tables (the end of a registered stream, by any path).
  void unregister(const std::string& id);
  // Cancels the running stream with this id, or remembers the id for a stream still to come.
  void cancel(const std::string& id);

  bool is_running(const std::string& id);
  bool is_pending(const std::string& id);
  size_t pending_count();

 private:
  bool take_pending(const std::string& id);
  bool cancel_running(const std::string& id);

  std::mutex cancels_mutex_;
  std::unordered_map<std::string, CancelSender> cancels_;

  std::mutex pending_mutex_;
  uint64_t pending_seq_ = 0;
  std::unordered_map<std::string, uint64_t> pending_;
  std::map<uint64_t, std::string> pending_order_;
};

// Removes a registered stream's id from both tables when it goes out of scope.
class StreamRegistration {
 public:
  StreamRegistration(StreamCancellations& tables, std::string id) : tables_(tables), id_(std::move(id)) {}
  ~StreamRegistration() { tables_.unregister(id_); }
  StreamRegistration(const StreamRegistration&) = delete;
  StreamRegistration& operator=(const StreamRegistration&) = delete;

 private:
  StreamCancellations& tables_;
  std::string id_;
};

}  // namespace velmora::http_bridge
