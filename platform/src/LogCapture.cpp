#include <platform/LogCapture.h>

#include <algorithm>

namespace platform {

class LogCapture::Sink final : public LogSink {
 public:
  void write(const LogEntry& entry) override {
    std::lock_guard lock(mutex);
    entries.push_back(entry);
  }
  std::mutex mutex;
  std::vector<LogEntry> entries;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { LoggingSystem::addSink(sink_); }

LogCapture::~LogCapture() { LoggingSystem::removeSink(sink_); }

std::vector<LogEntry> LogCapture::entries() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->entries;
}

std::vector<LogEntry> LogCapture::entries(std::string_view labelSuffix) const {
  std::vector<LogEntry> result;
  for (auto& entry : entries()) {
    if (entry.label.ends_with(labelSuffix)) result.push_back(std::move(entry));
  }
  return result;
}

std::vector<std::string> LogCapture::messages(std::string_view labelSuffix) const {
  std::vector<std::string> result;
  for (auto& entry : entries(labelSuffix)) result.push_back(std::move(entry.message));
  return result;
}

std::vector<std::string> LogCapture::messages(LogLevel level, std::string_view labelSuffix) const {
  std::vector<std::string> result;
  for (auto& entry : entries(labelSuffix)) {
    if (entry.level == level) result.push_back(std::move(entry.message));
  }
  return result;
}

std::size_t LogCapture::count(std::string_view message) const {
  auto all = entries();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const LogEntry& e) { return e.message == message; }));
}

bool LogCapture::contains(std::string_view fragment) const {
  auto all = entries();
  return std::any_of(all.begin(), all.end(),
                     [&](const LogEntry& e) { return e.message.find(fragment) != std::string::npos; });
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->entries.clear();
}

}  // namespace platform
