// The helper module's error enumeration.
#pragma once

#include <string_view>

#include <platform/Error.h>

namespace QORHelpers {

enum class QORHelpersErrors { decodingError };

// The case name: what a log line shows.
constexpr std::string_view describe(QORHelpersErrors error) noexcept {
  switch (error) {
    case QORHelpersErrors::decodingError: return "decodingError";
  }
  return "unknown";
}

// The fixed message, which is the case name.
constexpr std::string_view errorMessage(QORHelpersErrors error) noexcept { return describe(error); }

using QORHelpersError = platform::CodedError<QORHelpersErrors>;

}  // namespace QORHelpers
