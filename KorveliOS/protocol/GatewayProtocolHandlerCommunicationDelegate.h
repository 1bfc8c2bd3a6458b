// The phone as the protocol handler's inbound call stage reaches it. The phone is the only
// conformer; every operation runs on KorvelTransportActor, and the stage holds the phone strongly
// until each has returned.
//
// Declared here: the operations the inbound call stage awaits, and the phone's list of current
// calls and its description, which the stage reads. The phone adds its other requirements.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "protocol/GatewayProtocolHandlerCall.h"
#include "protocol/IceTypes.h"

namespace KorveliOS {

class GatewayProtocolHandlerCommunicationDelegate {
 public:
  virtual ~GatewayProtocolHandlerCommunicationDelegate() = default;

  // The calls in progress, in the order in which they were added.
  virtual std::vector<std::shared_ptr<GatewayProtocolHandlerCall>> currentCalls() const = 0;

  // The object's description for log lines: "<Name: 0x...>".
  virtual std::string description() const {
    char text[80];
    std::snprintf(text, sizeof text, "<GatewayProtocolHandlerCommunicationDelegate: %p>",
                  static_cast<const void*>(this));
    return text;
  }

  // "ANSWER": the call takes the SDP as its remote answer and "OK" is sent; for an unknown call
  // "ERROR" "NOTFOUND" goes back instead. Never throws.
  virtual asio::awaitable<void> receivedAnswer(std::string sdp, std::string callId) = 0;

  // "CONNECT": makes the incoming call, moves the offer type to inbound and adds the call to the
  // current calls. Never throws.
  virtual asio::awaitable<std::shared_ptr<GatewayProtocolHandlerCall>> createIncomingCall(std::string callId) = 0;

  // "ERROR" for a call. Never throws.
  virtual asio::awaitable<void> receivedErrorForCall(std::string callId, std::string errorType,
                                                     std::optional<std::string> reason) = 0;

  // "OFFER_REQUEST": the gateway asks for a new offer for a call. Never throws.
  virtual asio::awaitable<void> receivedOfferRequestForCall(std::string callId, std::string caller) = 0;

  // "END" for a call. Never throws.
  virtual asio::awaitable<void> receivedEndForCall(std::string callId) = 0;

  // "PROVISIONAL_RESPONSE": statuses 180 to 183 reach the call's delegate. Never throws.
  virtual asio::awaitable<void> receivedProvisionalResponseForCall(std::string callId, std::int64_t status,
                                                                   std::string reason) = 0;

  // "OFFER": waits up to 5 s (the kit's clock) for a current call with `callId` and prepares it for the offer;
  // returns the SDP to hand to processOffer. Throws ZIVClientError(nilCall) when no such call
  // appears.
  virtual asio::awaitable<std::string> receivedOffer(std::string sdp, std::string callId, std::string caller) = 0;

  // Applies the offer that receivedOffer returned to its call. Never throws.
  virtual asio::awaitable<void> processOffer(std::string callId, std::string sdp) = 0;

  // "CALL_CONFIG": the ICE servers of a call (the identifier may be empty, the list too): they
  // join the servers of later calls, and a current call with the identifier has its media
  // prepared. The protocol handler has waited for the call (in the identifier's task) before.
  // Never throws.
  virtual asio::awaitable<void> receivedCallConfigForCall(std::string callId, std::vector<RTCIceServer> iceServers) = 0;

  // "ICE_CANDIDATE": the candidate back when the first current call with `callId` has not ended
  // (a call not yet in call keeps it until its remote description is set), nothing when no
  // current call has that identifier. Throws ZIVClientError(terminatedCall) for a call past
  // inCall.
  virtual asio::awaitable<std::optional<RTCIceCandidate>> receivedIceCandidateForCall(std::string callId,
                                                                                     RTCIceCandidate iceCandidate) = 0;
};

}  // namespace KorveliOS
