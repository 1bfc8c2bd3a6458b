/*
 * A process-wide store of Value variants by string key, behind one mutex; standard() returns a
 * single instance that is never destroyed, so it stays usable while exit handlers run.
 */
#include <platform/UserDefaults.h>

namespace platform {

UserDefaults& UserDefaults::standard() {
  static UserDefaults* defaults = new UserDefaults();
  return *defaults;
}

void UserDefaults::set(const std::string& key, Value value) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
}

std::optional<UserDefaults::Value> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool UserDefaults::boolForKey(const std::string& key) const {
  auto value = object(key);
  if (!value) return false;
  // No conversion takes place: a missing key and a value of any type other than bool both give
  // false.
  const bool* flag = std::get_if<bool>(&*value);
  return flag != nullptr && *flag;
}

void UserDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
}

void UserDefaults::removeAll() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

}  // namespace platform
