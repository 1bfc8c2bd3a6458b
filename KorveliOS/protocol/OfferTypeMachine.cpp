/*
 * Names each offer type for log lines and guards moves between types with a fixed table.
 * transition reads the current state and asks canTransition. It then either stores the new state
 * or logs the refusal and keeps the old one.
 */
#include "protocol/OfferTypeMachine.h"

#include <string>

#include "runtime/Labels.h"

namespace KorveliOS {

std::string_view describe(OfferType type) noexcept {
  switch (type) {
    case OfferType::outbound: return "outbound";
    case OfferType::inbound: return "inbound";
    case OfferType::hold: return "hold";
    case OfferType::none: return "none";
    case OfferType::resume: return "resume";
  }
  return "unknown";
}

OfferTypeMachine::OfferTypeMachine() : logger_(componentLogger("OfferTypeMachine")) {}

bool OfferTypeMachine::canTransition(OfferType from, OfferType to) noexcept {
  switch (from) {
    case OfferType::outbound:
    case OfferType::inbound:
      // From outbound or inbound any step passes, even to the same type.
      return true;
    case OfferType::none:
    case OfferType::hold:
    case OfferType::resume:
      return to != from;
  }
  return false;
}

void OfferTypeMachine::transition(OfferType to) {
  const OfferType from = state();
  if (!canTransition(from, to)) {
    logger_.warning("Refused offer type step from " + std::string(describe(from)) + " to " +
                    std::string(describe(to)));
    return;
  }
  // The release store pairs with the acquire load in state().
  state_.store(to, std::memory_order_release);
}

}  // namespace KorveliOS
