#include <platform/Logger.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace platform {
namespace {

spdlog::level::level_enum toSpdlog(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return spdlog::level::trace;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info:
    case LogLevel::notice: return spdlog::level::info;
    case LogLevel::warning: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::critical: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// The back end outlives every logger: it is made once and never destroyed, so that kit threads
// still running at process exit can log safely.
class Backend {
 public:
  static Backend& shared() {
    static Backend* backend = new Backend();
    return *backend;
  }

  void addSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(mutex_);
    sinks_.push_back(std::move(sink));
    sinkCount_.store(sinks_.size(), std::memory_order_relaxed);
  }
  void removeSink(const std::shared_ptr<LogSink>& sink) {
    std::lock_guard lock(mutex_);
    std::erase(sinks_, sink);
    sinkCount_.store(sinks_.size(), std::memory_order_relaxed);
  }
  bool wanted(LogLevel level) const noexcept {
    return sinkCount_.load(std::memory_order_relaxed) > 0 || level >= consoleLevel_.load(std::memory_order_relaxed);
  }
  bool bootstrapStandardOutput() {
    std::lock_guard lock(mutex_);
    if (bootstrapped_) return false;
    bootstrapped_ = true;
    auto level = console_->level();
    console_ = std::make_shared<spdlog::logger>("korveli", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    configure(*console_, level);
    return true;
  }
  void setConsoleLevel(LogLevel level) {
    std::lock_guard lock(mutex_);
    console_->set_level(toSpdlog(level));
    consoleLevel_.store(level, std::memory_order_relaxed);
  }

  void write(const LogEntry& entry) {
    std::vector<std::shared_ptr<LogSink>> sinks;
    std::shared_ptr<spdlog::logger> console;
    {
      std::lock_guard lock(mutex_);
      sinks = sinks_;
      console = console_;
    }
    for (const auto& sink : sinks) sink->write(entry);
    auto level = toSpdlog(entry.level);
    if (!console->should_log(level)) return;
    std::string text = entry.label;
    text += ": ";
    text += entry.message;
    if (!entry.metadata.empty()) {
      text += " {";
      bool first = true;
      for (const auto& [key, value] : entry.metadata) {
        if (!first) text += ", ";
        first = false;
        text += key + "=" + value;
      }
      text += "}";
    }
    console->log(spdlog::source_loc{entry.file.c_str(), static_cast<int>(entry.line), entry.function.c_str()},
                 level, "{}", text);
  }

 private:
  Backend() {
    console_ = std::make_shared<spdlog::logger>("korveli", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    configure(*console_, spdlog::level::trace);
  }
  static void configure(spdlog::logger& logger, spdlog::level::level_enum level) {
    logger.set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %v (%s:%#)");
    logger.set_level(level);
    logger.flush_on(spdlog::level::trace);
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<LogSink>> sinks_;
  std::atomic<std::size_t> sinkCount_{0};
  std::atomic<LogLevel> consoleLevel_{LogLevel::trace};
  std::shared_ptr<spdlog::logger> console_;
  bool bootstrapped_ = false;
};

}  // namespace

std::string_view toString(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::critical: return "critical";
  }
  return "unknown";
}

void LoggingSystem::addSink(std::shared_ptr<LogSink> sink) { Backend::shared().addSink(std::move(sink)); }
void LoggingSystem::removeSink(const std::shared_ptr<LogSink>& sink) { Backend::shared().removeSink(sink); }
bool LoggingSystem::bootstrapStandardOutput() { return Backend::shared().bootstrapStandardOutput(); }
void LoggingSystem::setConsoleLevel(LogLevel level) { Backend::shared().setConsoleLevel(level); }
bool LoggingSystem::wanted(LogLevel level) noexcept { return Backend::shared().wanted(level); }

Logger::Logger(std::string label, LogLevel threshold, LogMetadata metadata)
    : label_(std::move(label)), threshold_(threshold), metadata_(std::move(metadata)) {}

Logger::Logger(const Logger& other)
    : label_(other.label_), threshold_(other.logLevel()), metadata_(other.metadata_) {}

Logger& Logger::operator=(const Logger& other) {
  if (this != &other) {
    label_ = other.label_;
    threshold_.store(other.logLevel(), std::memory_order_relaxed);
    metadata_ = other.metadata_;
  }
  return *this;
}

void Logger::log(LogLevel level, std::string_view message, const LogMetadata& metadata,
                 SourceLocation where) const {
  if (!enabled(level)) return;  // nothing is built for an entry no one would see
  LogEntry entry;
  entry.label = label_;
  entry.level = level;
  entry.message = std::string(message);
  entry.metadata = metadata_;
  for (const auto& [key, value] : metadata) entry.metadata[key] = value;
  entry.file = where.file_name();
  entry.function = where.function_name();
  entry.line = where.line();
  Backend::shared().write(entry);
}

}  // namespace platform
