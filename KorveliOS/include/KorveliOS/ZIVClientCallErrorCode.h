// The errors reported to a call's delegate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <KorveliOS/RawValue.h>
#include <platform/Error.h>

namespace KorveliOS {

// Each case's text is its own name. Thrown or handed over as ZIVClientCallError.
enum class ZIVClientCallErrorCode : std::int64_t {
  dialFailure = 0,
  dialFailureCallInProgress = 1,
  callFailure = 2,
  wrongStateWhenAnswerReceived = 3,
  sessionDescriptionCreationError = 4,
};

constexpr std::string_view rawValue(ZIVClientCallErrorCode code) noexcept {
  switch (code) {
    case ZIVClientCallErrorCode::dialFailure: return "dialFailure";
    case ZIVClientCallErrorCode::dialFailureCallInProgress: return "dialFailureCallInProgress";
    case ZIVClientCallErrorCode::callFailure: return "callFailure";
    case ZIVClientCallErrorCode::wrongStateWhenAnswerReceived:
      return "wrongStateWhenAnswerReceived";
    case ZIVClientCallErrorCode::sessionDescriptionCreationError:
      return "sessionDescriptionCreationError";
  }
  return "";
}

// The case name: what a log line shows.
constexpr std::string_view describe(ZIVClientCallErrorCode code) noexcept { return rawValue(code); }
// The error's message, which is also the case name.
constexpr std::string_view errorMessage(ZIVClientCallErrorCode code) noexcept {
  return rawValue(code);
}
// The error's domain and code as other languages' callers see them.
constexpr std::string_view errorDomain(ZIVClientCallErrorCode) noexcept {
  return "KorveliOS.ZIVClientCallErrorCode";
}
constexpr std::int64_t errorCode(ZIVClientCallErrorCode code) noexcept {
  return static_cast<std::int64_t>(code);
}

template <>
struct EnumCases<ZIVClientCallErrorCode> {
  static constexpr std::array values{
      ZIVClientCallErrorCode::dialFailure, ZIVClientCallErrorCode::dialFailureCallInProgress,
      ZIVClientCallErrorCode::callFailure, ZIVClientCallErrorCode::wrongStateWhenAnswerReceived,
      ZIVClientCallErrorCode::sessionDescriptionCreationError};
};

using ZIVClientCallError = platform::CodedError<ZIVClientCallErrorCode>;

// The failure of a dial, with the text built from the gateway's reason. Its one case is
// `errorPhrase(text)`; what() is the phrase, and a log line shows errorPhrase("<phrase>").
class ZIVClientCallErrorWithString : public platform::DescribedError {
 public:
  static ZIVClientCallErrorWithString errorPhrase(std::string phrase) {
    return ZIVClientCallErrorWithString(std::move(phrase));
  }

  std::string_view phrase() const noexcept { return what(); }
  std::string description() const override;

  // The error's domain and code as other languages' callers see them.
  static constexpr std::string_view errorDomain() noexcept {
    return "KorveliOS.ZIVClientCallErrorWithString";
  }
  static constexpr std::int64_t errorCode() noexcept { return 0; }

 private:
  explicit ZIVClientCallErrorWithString(std::string phrase)
      : platform::DescribedError(std::move(phrase)) {}
};

}  // namespace KorveliOS
