// The status of one call.
#pragma once

#include <cstdint>
#include <string_view>

#include <KorveliOS/RawValue.h>

namespace KorveliOS {

// Ordered from setup to ended; the integer value is the case's position.
enum class ZIVClientCallStatus : std::int64_t {
  // setup is position 0 and ended is position 10. isBefore compares these integers, so inserting
  // or reordering a case changes which statuses count as earlier.
  setup = 0,
  preparingBufferViews = 1,
  alerting = 2,
  ringing = 3,
  mediaPending = 4,
  inCall = 5,
  timedOut = 6,
  busy = 7,
  notFound = 8,
  error = 9,
  ended = 10,
};

// The case name, e.g. "inCall": what a log line shows.
constexpr std::string_view describe(ZIVClientCallStatus status) noexcept {
  // Each case returns its own name. The trailing return covers a value cast from an integer
  // outside 0 to 10; for example, 11 gives "unknown".
  switch (status) {
    case ZIVClientCallStatus::setup: return "setup";
    case ZIVClientCallStatus::preparingBufferViews: return "preparingBufferViews";
    case ZIVClientCallStatus::alerting: return "alerting";
    case ZIVClientCallStatus::ringing: return "ringing";
    case ZIVClientCallStatus::mediaPending: return "mediaPending";
    case ZIVClientCallStatus::inCall: return "inCall";
    case ZIVClientCallStatus::timedOut: return "timedOut";
    case ZIVClientCallStatus::busy: return "busy";
    case ZIVClientCallStatus::notFound: return "notFound";
    case ZIVClientCallStatus::error: return "error";
    case ZIVClientCallStatus::ended: return "ended";
  }
  return "unknown";
}

// The status's own text, e.g. "ZIVClientCallStatusInCall" (setup's is "ZIVClientCallsetup").
constexpr std::string_view rawValue(ZIVClientCallStatus status) noexcept {
  // These texts differ from describe's case names, so code that stores or compares statuses as
  // text must use this same function on both sides.
  switch (status) {
    case ZIVClientCallStatus::setup: return "ZIVClientCallsetup";
    case ZIVClientCallStatus::preparingBufferViews: return "ZIVClientCallStatusPreparingBufferViews";
    case ZIVClientCallStatus::alerting: return "ZIVClientCallStatusAlerting";
    case ZIVClientCallStatus::ringing: return "ZIVClientCallStatusRinging";
    case ZIVClientCallStatus::mediaPending: return "ZIVClientCallStatusMediaPending";
    case ZIVClientCallStatus::inCall: return "ZIVClientCallStatusInCall";
    case ZIVClientCallStatus::timedOut: return "ZIVClientCallStatusTimedOut";
    case ZIVClientCallStatus::busy: return "ZIVClientCallStatusBusy";
    case ZIVClientCallStatus::notFound: return "ZIVClientCallStatusNotFound";
    case ZIVClientCallStatus::error: return "ZIVClientCallStatusError";
    case ZIVClientCallStatus::ended: return "ZIVClientCallStatusEnded";
  }
  // An out-of-range value gets an empty text here, where describe gives "unknown".
  return "";
}

template <>
struct EnumCases<ZIVClientCallStatus> {
  // The array lists the cases in integer order, so a case's index in values equals its integer
  // value. That is what lets isBefore compare integers instead of searching the array.
  static constexpr std::array values{
      ZIVClientCallStatus::setup,    ZIVClientCallStatus::preparingBufferViews,
      ZIVClientCallStatus::alerting, ZIVClientCallStatus::ringing,
      ZIVClientCallStatus::mediaPending, ZIVClientCallStatus::inCall,
      ZIVClientCallStatus::timedOut, ZIVClientCallStatus::busy,
      ZIVClientCallStatus::notFound, ZIVClientCallStatus::error,
      ZIVClientCallStatus::ended,
  };
};

// The status order: `status` comes before `other` when its position in allCases is smaller.
constexpr bool isBefore(ZIVClientCallStatus status, ZIVClientCallStatus other) noexcept {
  // For example, isBefore(ringing, inCall) compares 3 < 5 and is true. A status is never before
  // itself, and isBefore(ended, error) compares 10 < 9 and is false.
  return static_cast<std::int64_t>(status) < static_cast<std::int64_t>(other);
}

}  // namespace KorveliOS
