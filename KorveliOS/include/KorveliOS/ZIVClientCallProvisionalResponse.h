// The provisional responses reported to a call's delegate: raw values 1 to 4 stand for the
// provisional statuses 180 to 183 (value = status - 179); raw value 0 is never produced.
#pragma once

#include <cstdint>
#include <string_view>

#include <KorveliOS/RawValue.h>

namespace KorveliOS {

enum class ZIVClientCallProvisionalResponse : std::int64_t {
  none = 0,
  ringing = 1,
  callIsBeingForwarded = 2,
  queued = 3,
  sessionProgress = 4,
};

// The case name, e.g. "sessionProgress": what a log line shows.
constexpr std::string_view describe(ZIVClientCallProvisionalResponse response) noexcept {
  switch (response) {
    case ZIVClientCallProvisionalResponse::none: return "none";
    case ZIVClientCallProvisionalResponse::ringing: return "ringing";
    case ZIVClientCallProvisionalResponse::callIsBeingForwarded: return "callIsBeingForwarded";
    case ZIVClientCallProvisionalResponse::queued: return "queued";
    case ZIVClientCallProvisionalResponse::sessionProgress: return "sessionProgress";
  }
  return "unknown";
}

constexpr std::int64_t rawValue(ZIVClientCallProvisionalResponse response) noexcept {
  return static_cast<std::int64_t>(response);
}

template <>
struct EnumCases<ZIVClientCallProvisionalResponse> {
  static constexpr std::array values{
      ZIVClientCallProvisionalResponse::none, ZIVClientCallProvisionalResponse::ringing,
      ZIVClientCallProvisionalResponse::callIsBeingForwarded,
      ZIVClientCallProvisionalResponse::queued, ZIVClientCallProvisionalResponse::sessionProgress};
};

}  // namespace KorveliOS
