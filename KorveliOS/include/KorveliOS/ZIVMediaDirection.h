// The direction in which a call sends or receives one kind of media.
#pragma once

#include <cstdint>
#include <string_view>

#include <KorveliOS/RawValue.h>

namespace KorveliOS {

enum class ZIVMediaDirection : std::int64_t {
  none = 0,
  sendOnly = 1,
  receiveOnly = 2,
  sendAndReceive = 3,
};

// The case name, e.g. "sendOnly": what a log line shows.
constexpr std::string_view describe(ZIVMediaDirection direction) noexcept {
  switch (direction) {
    case ZIVMediaDirection::none: return "none";
    case ZIVMediaDirection::sendOnly: return "sendOnly";
    case ZIVMediaDirection::receiveOnly: return "receiveOnly";
    case ZIVMediaDirection::sendAndReceive: return "sendAndReceive";
  }
  return "unknown";
}

// The direction's text, e.g. "SendOnly".
constexpr std::string_view rawValue(ZIVMediaDirection direction) noexcept {
  switch (direction) {
    case ZIVMediaDirection::none: return "None";
    case ZIVMediaDirection::sendOnly: return "SendOnly";
    case ZIVMediaDirection::receiveOnly: return "ReceiveOnly";
    case ZIVMediaDirection::sendAndReceive: return "SendAndReceive";
  }
  return "";
}

template <>
struct EnumCases<ZIVMediaDirection> {
  static constexpr std::array values{ZIVMediaDirection::none, ZIVMediaDirection::sendOnly,
                                     ZIVMediaDirection::receiveOnly,
                                     ZIVMediaDirection::sendAndReceive};
};

}  // namespace KorveliOS
