// Stands for the structured logging front end: labelled loggers with a level threshold and
// metadata, every entry carrying its source file, function and line. Entries are written
// through spdlog and handed to any registered sink (tests register a capturing sink).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <platform/SourceLocation.h>
#include <string>
#include <string_view>

namespace platform {

enum class LogLevel : std::uint8_t { trace, debug, info, notice, warning, error, critical };

std::string_view toString(LogLevel level) noexcept;

using LogMetadata = std::map<std::string, std::string>;

struct LogEntry {
  std::string label;
  LogLevel level = LogLevel::info;
  std::string message;
  LogMetadata metadata;
  std::string file;
  std::string function;
  std::uint32_t line = 0;
};

// Receives every entry that passes its logger's threshold, on the thread that logged it.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogEntry& entry) = 0;
};

// The process-wide logging back end.
class LoggingSystem {
 public:
  static void addSink(std::shared_ptr<LogSink> sink);
  static void removeSink(const std::shared_ptr<LogSink>& sink);
  // Routes the back end's output to standard output. Only the first call has an effect.
  static bool bootstrapStandardOutput();
  // Entries at or above this level reach the console back end (stderr by default, standard
  // output once bootstrapped); sinks see every entry that passes its logger's threshold.
  static void setConsoleLevel(LogLevel level);
  // Whether an entry at `level` would reach a sink or the console. Lock-free.
  static bool wanted(LogLevel level) noexcept;
};

class Logger {
 public:
  explicit Logger(std::string label, LogLevel threshold = LogLevel::info, LogMetadata metadata = {});
  Logger(const Logger& other);
  Logger& operator=(const Logger& other);

  const std::string& label() const noexcept { return label_; }
  LogLevel logLevel() const noexcept { return threshold_.load(std::memory_order_relaxed); }
  void setLogLevel(LogLevel level) noexcept { threshold_.store(level, std::memory_order_relaxed); }
  const LogMetadata& metadata() const noexcept { return metadata_; }
  void setMetadata(std::string key, std::string value) { metadata_[std::move(key)] = std::move(value); }

  // Whether an entry at `level` passes the threshold and reaches someone (a sink, or the console
  // at its level): test it before building an entry's text.
  bool enabled(LogLevel level) const noexcept { return level >= logLevel() && LoggingSystem::wanted(level); }

  void log(LogLevel level, std::string_view message, const LogMetadata& metadata = {},
           SourceLocation where = SourceLocation::current()) const;

  void trace(std::string_view message, const LogMetadata& metadata = {},
             SourceLocation where = SourceLocation::current()) const {
    log(LogLevel::trace, message, metadata, where);
  }
  void debug(std::string_view message, const LogMetadata& metadata = {},
             SourceLocation where = SourceLocation::current()) const {
    log(LogLevel::debug, message, metadata, where);
  }
  void info(std::string_view message, const LogMetadata& metadata = {},
            SourceLocation where = SourceLocation::current()) const {
    log(LogLevel::info, message, metadata, where);
  }
  void notice(std::string_view message, const LogMetadata& metadata = {},
              SourceLocation where = SourceLocation::current()) const {
    log(LogLevel::notice, message, metadata, where);
  }
  void warning(std::string_view message, const LogMetadata& metadata = {},
               SourceLocation where = SourceLocation::current()) const {
    log(LogLevel::warning, message, metadata, where);
  }
  void error(std::string_view message, const LogMetadata& metadata = {},
             SourceLocation where = SourceLocation::current()) const {
    log(LogLevel::error, message, metadata, where);
  }
  void critical(std::string_view message, const LogMetadata& metadata = {},
                SourceLocation where = SourceLocation::current()) const {
    log(LogLevel::critical, message, metadata, where);
  }

 private:
  std::string label_;
  std::atomic<LogLevel> threshold_;
  LogMetadata metadata_;
};

}  // namespace platform
