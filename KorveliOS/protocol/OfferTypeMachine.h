// The session's offer-type machine: what kind of SDP offer exchange the session is in (an
// outgoing call, an incoming call, a hold or a resume). One per session, shared by the protocol
// handler, the phone and every call; read and moved only from work on KorvelTransportActor.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include <KorveliOS/RawValue.h>
#include <platform/Logger.h>

namespace KorveliOS {

enum class OfferType : std::uint8_t { outbound, inbound, hold, none, resume };

// The case name, e.g. "hold": what a log line shows.
std::string_view describe(OfferType type) noexcept;

template <>
struct EnumCases<OfferType> {
  static constexpr std::array values{OfferType::outbound, OfferType::inbound, OfferType::hold, OfferType::none,
                                     OfferType::resume};
};

class OfferTypeMachine {
 public:
  // A machine in state none.
  OfferTypeMachine();
  OfferTypeMachine(const OfferTypeMachine&) = delete;
  OfferTypeMachine& operator=(const OfferTypeMachine&) = delete;

  OfferType state() const noexcept { return state_.load(std::memory_order_acquire); }

  // Whether the transition table allows the step from `from` to `to`. Every type has a row:
  // the only steps refused are none to none, hold to hold and resume to resume.
  static bool canTransition(OfferType from, OfferType to) noexcept;

  // Moves to `to` when the table allows the step from the current state. A refused step
  // changes nothing and writes one warning line; the caller goes on as after an allowed step.
  void transition(OfferType to);

 private:
  platform::Logger logger_;
  std::atomic<OfferType> state_{OfferType::none};
};

}  // namespace KorveliOS
