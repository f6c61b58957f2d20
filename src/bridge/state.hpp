#pragma once
// Managed state objects, one per type, looked up by type.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace velmora::bridge {

class StateTable {
 public:
  // Places `value` as the object of type T. Returns false (and keeps the first) when an
  // object of that type is already placed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace velmora::bridge
