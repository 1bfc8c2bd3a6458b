// The kit's side of the phone: what the session gives it (the protocol handler, the STUN servers,
// the offer-type machine, the gateway's version) and the protocol handler's communication
// delegate. Calls are not part of the kit yet: there are never current calls, and the inbound
// call messages are answered as for calls that do not exist.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <platform/Logger.h>

#include <KorveliOS/ZIVClientPhone.h>

#include "calls/OfferTypeMachine.h"
#include "protocol/GatewayProtocolHandler.h"
#include "protocol/GatewayProtocolHandlerCommunicationDelegate.h"

namespace KorveliOS {

class ZIVClientPhone::Impl final : public GatewayProtocolHandlerCommunicationDelegate {
 public:
  // A phone for the session's protocol handler, STUN servers and offer-type machine. The caller
  // makes it the handler's communication delegate (asCommunicationDelegate).
  static std::shared_ptr<ZIVClientPhone> make(std::shared_ptr<GatewayProtocolHandler> protocolHandler,
                                              std::vector<std::string> stunServers,
                                              std::shared_ptr<OfferTypeMachine> offerTypeMachine);
  static Impl& of(ZIVClientPhone& phone) { return *phone.impl_; }
  // The phone as the handler's communication delegate: shares the phone's ownership.
  static std::shared_ptr<GatewayProtocolHandlerCommunicationDelegate> asCommunicationDelegate(
      const std::shared_ptr<ZIVClientPhone>& phone);

  Impl(std::shared_ptr<GatewayProtocolHandler> protocolHandler, std::vector<std::string> stunServers,
       std::shared_ptr<OfferTypeMachine> offerTypeMachine);

  // The gateway's version, copied in by the session at every registration; 0 before.
  std::int64_t swiftVersion() const noexcept { return swiftVersion_.load(std::memory_order_acquire); }
  void setSwiftVersion(std::int64_t version) noexcept { swiftVersion_.store(version, std::memory_order_release); }
  const std::shared_ptr<GatewayProtocolHandler>& protocolHandler() const noexcept { return protocolHandler_; }
  const std::vector<std::string>& stunServers() const noexcept { return stunServers_; }
  const std::shared_ptr<OfferTypeMachine>& offerTypeMachine() const noexcept { return offerTypeMachine_; }

  // GatewayProtocolHandlerCommunicationDelegate.
  std::vector<std::shared_ptr<ZIVClientCall>> currentCalls() const override;
  std::string description() const override;
  asio::awaitable<void> receivedAnswer(std::string sdp, std::string callId) override;
  asio::awaitable<std::shared_ptr<ZIVClientCall>> createIncomingCall(std::string callId) override;
  asio::awaitable<void> receivedErrorForCall(std::string callId, std::string errorType,
                                             std::optional<std::string> reason) override;
  asio::awaitable<void> receivedOfferRequestForCall(std::string callId, std::string caller) override;
  asio::awaitable<void> receivedEndForCall(std::string callId) override;
  asio::awaitable<void> receivedProvisionalResponseForCall(std::string callId, std::int64_t status,
                                                           std::string reason) override;
  asio::awaitable<std::string> receivedOffer(std::string sdp, std::string callId, std::string caller) override;
  asio::awaitable<void> processOffer(std::string callId, std::string sdp) override;
  asio::awaitable<void> receivedCallConfigForCall(std::string callId, std::vector<RTCIceServer> iceServers) override;
  asio::awaitable<std::optional<RTCIceCandidate>> receivedIceCandidateForCall(std::string callId,
                                                                             RTCIceCandidate iceCandidate) override;

 private:
  platform::Logger logger_;
  std::atomic<std::int64_t> swiftVersion_{0};
  const std::shared_ptr<GatewayProtocolHandler> protocolHandler_;
  const std::shared_ptr<OfferTypeMachine> offerTypeMachine_;
  const std::vector<std::string> stunServers_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ZIVClientCall>> currentCalls_;
};

}  // namespace KorveliOS
