// One call, as the protocol handler's inbound call stage reaches it.
//
// Only the members the protocol handler needs are declared here; the phone and calls complete the
// call (its public operations, its delegate and its media).
#pragma once

#include <memory>
#include <string>

#include "protocol/IceTypes.h"

namespace KorveliOS {

class CallStatusMachine;
class KorvelClientCallDelegate;

class ZIVClientCall {
 public:
  virtual ~ZIVClientCall() = default;

  // The call identifier. Read on KorvelTransportActor.
  virtual std::string callId() const = 0;

  // Sets the remote party's display name. Called on the main actor (platform::MainActor).
  virtual void setRemoteDisplayName(std::string displayName) = 0;

  // The call's own status machine, made with the call.
  virtual std::shared_ptr<CallStatusMachine> callStatusMachine() const = 0;

  // The kit's internal delegate of the call; empty until the application sets the call's delegate.
  virtual std::weak_ptr<KorvelClientCallDelegate> korvelDelegate() const = 0;

  // Hands a remote ICE candidate to the call's media. Synchronous, on KorvelTransportActor; no
  // error.
  virtual void receivedRemoteICECandidate(const RTCIceCandidate& candidate) = 0;
};

}  // namespace KorveliOS
