// A logging level, as given to ZIVUC::logToFile (which does not use it).
#pragma once

#include <cstdint>
#include <string_view>

#include <KorveliOS/RawValue.h>

namespace KorveliOS {

// The integers rise with severity from trace (0) to critical (6), and rawValue hands them out
// unchanged.
enum class LoggingLevel : std::int64_t {
  trace = 0,
  debug = 1,
  info = 2,
  notice = 3,
  warning = 4,
  error = 5,
  critical = 6,
};

// The case name: what a log line shows.
constexpr std::string_view describe(LoggingLevel level) noexcept {
  switch (level) {
    case LoggingLevel::trace: return "trace";
    case LoggingLevel::debug: return "debug";
    case LoggingLevel::info: return "info";
    case LoggingLevel::notice: return "notice";
    case LoggingLevel::warning: return "warning";
    case LoggingLevel::error: return "error";
    case LoggingLevel::critical: return "critical";
  }
  // Reached only by a value outside the seven cases, such as static_cast<LoggingLevel>(9).
  return "unknown";
}

// fromRawValue<LoggingLevel>(4) finds warning by this value, and 7 finds no case.
constexpr std::int64_t rawValue(LoggingLevel level) noexcept {
  return static_cast<std::int64_t>(level);
}

template <>
struct EnumCases<LoggingLevel> {
  // All seven cases are listed in declaration order, so allCases<LoggingLevel>() runs from trace
  // to critical.
  static constexpr std::array values{LoggingLevel::trace,   LoggingLevel::debug,
                                     LoggingLevel::info,    LoggingLevel::notice,
                                     LoggingLevel::warning, LoggingLevel::error,
                                     LoggingLevel::critical};
};

}  // namespace KorveliOS
