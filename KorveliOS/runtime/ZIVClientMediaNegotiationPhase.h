// Where a call stands in its offer and answer exchange. Hold and resume go ahead only from
// noPhase.
#pragma once

#include <cstdint>
#include <string_view>

#include <KorveliOS/RawValue.h>

namespace KorveliOS {

enum class ZIVClientMediaNegotiationPhase : std::uint8_t {
  noPhase = 0,
  offering = 1,
  offerSentWaitingForAnswer = 2,
  answering = 3,
};

// The case name: what a log line shows.
constexpr std::string_view describe(ZIVClientMediaNegotiationPhase phase) noexcept {
  switch (phase) {
    case ZIVClientMediaNegotiationPhase::noPhase: return "noPhase";
    case ZIVClientMediaNegotiationPhase::offering: return "offering";
    case ZIVClientMediaNegotiationPhase::offerSentWaitingForAnswer:
      return "offerSentWaitingForAnswer";
    case ZIVClientMediaNegotiationPhase::answering: return "answering";
  }
  return "unknown";
}

constexpr std::int64_t rawValue(ZIVClientMediaNegotiationPhase phase) noexcept {
  return static_cast<std::int64_t>(phase);
}

template <>
struct EnumCases<ZIVClientMediaNegotiationPhase> {
  static constexpr std::array values{ZIVClientMediaNegotiationPhase::noPhase,
                                     ZIVClientMediaNegotiationPhase::offering,
                                     ZIVClientMediaNegotiationPhase::offerSentWaitingForAnswer,
                                     ZIVClientMediaNegotiationPhase::answering};
};

}  // namespace KorveliOS
