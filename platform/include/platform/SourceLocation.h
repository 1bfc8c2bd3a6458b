// Where a log entry was written: file, function and line of the caller. Built on the compiler
// builtins that g++ and clang both have (clang 14 lacks what std::source_location needs).
#pragma once

#include <cstdint>

namespace platform {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          std::uint32_t line = __builtin_LINE()) noexcept {
    return SourceLocation(file, function, line);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint32_t line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, const char* function, std::uint32_t line) noexcept
      : file_(file), function_(function), line_(line) {}
  const char* file_;
  const char* function_;
  std::uint32_t line_;
};

}  // namespace platform
