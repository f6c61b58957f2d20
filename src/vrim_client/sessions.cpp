/*
 * Implements a locked map from id to session: inserting assigns the id, finding copies the shared
 * pointer out, and removing moves it out of the map before erasing the entry.
 */
#include "vrim_client/sessions.hpp"

namespace velmora::vrim_client {

uint64_t SessionRegistry::insert(Session session) {
  std::lock_guard lock(mutex_);
  const uint64_t id = next_id_++;
  sessions_.emplace(id, std::move(session));
  return id;
}

SessionRegistry::Session SessionRegistry::find(uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionRegistry::remove(uint64_t id) {
  Session dropped;  // released after the lock, so a session's memory is never wiped under it
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    // Freeing an unknown or already freed id quietly does nothing.
    if (it == sessions_.end()) return;
    dropped = std::move(it->second);
    sessions_.erase(it);
  }
}

size_t SessionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace velmora::vrim_client
