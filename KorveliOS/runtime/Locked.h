// Reading and writing one field under a mutex: the accessors of the public properties that the
// application calls from its own thread while the kit works on its transport thread.
#pragma once

#include <mutex>
#include <utility>

namespace KorveliOS {

template <class T>
T lockedRead(std::mutex& mutex, const T& field) {
  std::lock_guard lock(mutex);
  return field;
}

template <class T, class V>
void lockedWrite(std::mutex& mutex, T& field, V&& value) {
  std::lock_guard lock(mutex);
  field = std::forward<V>(value);
}

}  // namespace KorveliOS
