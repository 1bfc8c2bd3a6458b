// A sink that keeps every entry logged while it is alive, for tests.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/Logger.h>

namespace platform {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> entries() const;
  // Entries whose label ends with `labelSuffix` (all entries when it is empty).
  std::vector<LogEntry> entries(std::string_view labelSuffix) const;
  std::vector<std::string> messages(std::string_view labelSuffix = {}) const;
  std::vector<std::string> messages(LogLevel level, std::string_view labelSuffix = {}) const;
  // Number of entries whose message equals `message` exactly.
  std::size_t count(std::string_view message) const;
  // Whether any entry's message contains `fragment`.
  bool contains(std::string_view fragment) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace platform
