#include "http_bridge/cancel.hpp"

namespace velmora::http_bridge {

// The waker runs under the cell's lock, so that once set_waker({}) has returned no call of
// the old waker is still running (the stream may then free what it wakes).
void CancelCell::set() {
  std::lock_guard lock(mutex_);
  value_ = true;
  if (waker_) waker_();
}

void CancelCell::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (waker_) waker_();
}

bool CancelCell::stop_requested() const {
  std::lock_guard lock(mutex_);
  return value_ || closed_;
}

void CancelCell::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    if (cell_) cell_->close();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

CancelSender::~CancelSender() {
  if (cell_) cell_->close();
}

void CancelSender::cancel() const {
  if (cell_) cell_->set();
}

StreamCancellations& StreamCancellations::global() {
  static StreamCancellations* tables = new StreamCancellations();
  return *tables;
}

bool StreamCancellations::take_pending(const std::string& id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  pending_order_.erase(it->second);
  pending_.erase(it);
  return true;
}

std::expected<std::shared_ptr<CancelCell>, std::string> StreamCancellations::register_stream(const std::string& id) {
  if (take_pending(id)) return std::unexpected(std::string(kAborted));
  auto cell = std::make_shared<CancelCell>();
  {
    std::lock_guard lock(cancels_mutex_);
    // A sender already stored under this id is dropped, which stops its stream.
    cancels_.insert_or_assign(id, CancelSender(cell));
  }
  // A cancel that came between the look into the pending table and the insertion above found
  // no running stream and went to the pending table: honour it now.
  if (take_pending(id)) {
    std::optional<CancelSender> ours;
    {
      std::lock_guard lock(cancels_mutex_);
      auto it = cancels_.find(id);
      if (it != cancels_.end() && it->second.cell() == cell.get()) {
        ours.emplace(std::move(it->second));
        cancels_.erase(it);
      }
    }
    return std::unexpected(std::string(kAborted));
  }
  return cell;
}

void StreamCancellations::unregister(const std::string& id) {
  std::optional<CancelSender> dropped;
  {
    std::lock_guard lock(cancels_mutex_);
    auto it = cancels_.find(id);
    if (it != cancels_.end()) {
      dropped.emplace(std::move(it->second));
      cancels_.erase(it);
    }
  }
  dropped.reset();
  take_pending(id);
}

// Stops the registered stream with this id, if there is one: true when one was found.
bool StreamCancellations::cancel_running(const std::string& id) {
  std::optional<CancelSender> found;
  {
    std::lock_guard lock(cancels_mutex_);
    auto it = cancels_.find(id);
    if (it == cancels_.end()) return false;
    it->second.cancel();
    found.emplace(std::move(it->second));
    cancels_.erase(it);
  }
  return true;
}

void StreamCancellations::cancel(const std::string& id) {
  if (cancel_running(id)) return;
  {
    std::lock_guard lock(pending_mutex_);
    if (!pending_.contains(id)) {
      if (pending_.size() >= kPendingCapacity) {
        auto oldest = pending_order_.begin();
        pending_.erase(oldest->second);
        pending_order_.erase(oldest);
      }
      uint64_t seq = pending_seq_++;
      pending_.emplace(id, seq);
      pending_order_.emplace(seq, id);
    }
  }
  // A stream may have registered between the look into the running table and the insertion
  // above, after its own second look into the pending table: stop it now, and the id is no
  // longer waiting for a stream.
  if (cancel_running(id)) take_pending(id);
}

bool StreamCancellations::is_running(const std::string& id) {
  std::lock_guard lock(cancels_mutex_);
  return cancels_.contains(id);
}

bool StreamCancellations::is_pending(const std::string& id) {
  std::lock_guard lock(pending_mutex_);
  return pending_.contains(id);
}

size_t StreamCancellations::pending_count() {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

}  // namespace velmora::http_bridge
