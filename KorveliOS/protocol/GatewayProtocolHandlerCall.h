// A call as the protocol handler's inbound call stage reaches it, and the call's status machine
// as the stage moves it ("RINGING", "ESTABLISHED"). The calls implement both; the stage holds a
// call strongly only while it works on one record.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include <KorveliOS/ZIVClientCallStatus.h>

#include "protocol/IceTypes.h"

namespace KorveliOS {

class GatewayProtocolHandlerCallStatusMachine {
 public:
  virtual ~GatewayProtocolHandlerCallStatusMachine() = default;

  // The current status. Read on KorvelTransportActor.
  virtual ZIVClientCallStatus state() const = 0;

  // One step to `to` on KorvelTransportActor: when the transition table allows it, sets the
  // state and the call's status, tells the call's delegate and logs the new status; a step the
  // table refuses changes nothing. Never throws.
  virtual asio::awaitable<void> transition(ZIVClientCallStatus to) = 0;
};

class GatewayProtocolHandlerCall {
 public:
  virtual ~GatewayProtocolHandlerCall() = default;

  // The call identifier. Read on KorvelTransportActor.
  virtual std::string callId() const = 0;

  // Sets the remote party's display name. Called on the main actor (platform::MainActor).
  virtual void setRemoteDisplayName(std::string displayName) = 0;

  // The call's own status machine, made with the call.
  virtual std::shared_ptr<GatewayProtocolHandlerCallStatusMachine> callStatusMachine() const = 0;

  // Tells the call's delegate that the remote party's display name is now `displayName`, when the
  // call has its internal delegate. On KorvelTransportActor; never throws.
  virtual asio::awaitable<void> notifyRemoteDisplayNameChange(std::string displayName) = 0;

  // Hands a remote ICE candidate to the call's media. Synchronous, on KorvelTransportActor; no
  // error.
  virtual void receivedRemoteICECandidate(const RTCIceCandidate& candidate) = 0;
};

}  // namespace KorveliOS
