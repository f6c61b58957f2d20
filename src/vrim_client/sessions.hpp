#pragma once
// The registry of response sessions: ids count up from 0 and are never reused. The lock covers
// only the map and the counter, never cryptographic work; sessions are shared by reference, so
// a session freed while a decryption runs stays alive until that decryption ends.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "velmora/vrim_e2e/session.hpp"

namespace velmora::vrim_client {

class SessionRegistry {
 public:
  using Session = std::shared_ptr<const vrim_e2e::ClientSession>;

  uint64_t insert(Session session);
  // Null when the id is unknown.
  Session find(uint64_t id) const;
  void remove(uint64_t id);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Session> sessions_;
  uint64_t next_id_ = 0;
};

}  // namespace velmora::vrim_client
