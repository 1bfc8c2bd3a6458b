// A process-wide instance made on first use and dropped by a reset: when threads ask at once,
// exactly one is made and kept; a reset takes it from no one who holds it, and the next use
// makes a new one.
#pragma once

#include <memory>
#include <mutex>

namespace KorveliOS {

template <class T>
class SharedInstance {
 public:
  std::shared_ptr<T> get() {
    std::lock_guard lock(mutex_);
    if (!instance_) instance_ = std::make_shared<T>();
    return instance_;
  }
  void reset() {
    std::shared_ptr<T> dropped;  // let go of outside the lock
    std::lock_guard lock(mutex_);
    dropped.swap(instance_);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<T> instance_;
};

}  // namespace KorveliOS
