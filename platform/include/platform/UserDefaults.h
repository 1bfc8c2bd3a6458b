// Stands for the platform's user defaults: a process-wide store of named values, kept in
// memory here.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace platform {

class UserDefaults {
 public:
  using Value = std::variant<bool, std::int64_t, double, std::string>;

  static UserDefaults& standard();

  void set(const std::string& key, Value value);
  void setBool(const std::string& key, bool value) { set(key, value); }
  std::optional<Value> object(const std::string& key) const;
  // False when the key is absent or holds something other than a Boolean.
  bool boolForKey(const std::string& key) const;
  void remove(const std::string& key);
  void removeAll();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Value> values_;
};

}  // namespace platform
