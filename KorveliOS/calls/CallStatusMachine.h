// The call-status machine of one call: every change of a call's status goes through its
// transition(to:). The protocol handler moves a call to ringing and to inCall through it.
//
// Only what the protocol handler needs is declared here; the phone and calls complete it.
#pragma once

#include <asio/awaitable.hpp>

#include <KorveliOS/ZIVClientCallStatus.h>

namespace KorveliOS {

class CallStatusMachine {
 public:
  virtual ~CallStatusMachine() = default;

  // The current status. Read on KorvelTransportActor.
  virtual ZIVClientCallStatus state() const = 0;

  // One step to `to`, run on KorvelTransportActor: when the transition table allows it, sets the
  // state and the call's status, tells the call's delegate and logs the new status; a step the
  // table refuses changes nothing. Never throws.
  virtual asio::awaitable<void> transition(ZIVClientCallStatus to) = 0;
};

}  // namespace KorveliOS
