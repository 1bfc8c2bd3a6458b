#include <KorveliOS/ZIVClientPhone.h>

#include <cstdio>
#include <utility>

#include "calls/ZIVClientPhoneImpl.h"
#include "runtime/Labels.h"
#include "runtime/ZIVClientErrors.h"

namespace KorveliOS {

// --- ZIVClientPhone::Impl

std::shared_ptr<ZIVClientPhone> ZIVClientPhone::Impl::make(std::shared_ptr<GatewayProtocolHandler> protocolHandler,
                                                            std::vector<std::string> stunServers,
                                                            std::shared_ptr<OfferTypeMachine> offerTypeMachine) {
  std::shared_ptr<ZIVClientPhone> phone(new ZIVClientPhone());
  phone->impl_ = std::make_unique<Impl>(std::move(protocolHandler), std::move(stunServers), std::move(offerTypeMachine));
  return phone;
}

std::shared_ptr<GatewayProtocolHandlerCommunicationDelegate> ZIVClientPhone::Impl::asCommunicationDelegate(
    const std::shared_ptr<ZIVClientPhone>& phone) {
  if (!phone) return nullptr;
  return std::shared_ptr<GatewayProtocolHandlerCommunicationDelegate>(phone, phone->impl_.get());
}

ZIVClientPhone::Impl::Impl(std::shared_ptr<GatewayProtocolHandler> protocolHandler,
                           std::vector<std::string> stunServers, std::shared_ptr<OfferTypeMachine> offerTypeMachine)
    : logger_(componentLogger("ZIVClientPhone")),
      protocolHandler_(std::move(protocolHandler)),
      offerTypeMachine_(std::move(offerTypeMachine)),
      stunServers_(std::move(stunServers)) {}

std::vector<std::shared_ptr<ZIVClientCall>> ZIVClientPhone::Impl::currentCalls() const {
  std::lock_guard lock(mutex_);
  return currentCalls_;
}

std::string ZIVClientPhone::Impl::description() const {
  char text[80];
  std::snprintf(text, sizeof text, "<ZIVClientPhone: %p>", static_cast<const void*>(this));
  return text;
}

// Without calls, every call message names a call that does not exist.

asio::awaitable<void> ZIVClientPhone::Impl::receivedAnswer(std::string /*sdp*/, std::string /*callId*/) { co_return; }

asio::awaitable<std::shared_ptr<ZIVClientCall>> ZIVClientPhone::Impl::createIncomingCall(std::string /*callId*/) {
  co_return nullptr;
}

asio::awaitable<void> ZIVClientPhone::Impl::receivedErrorForCall(std::string /*callId*/, std::string /*errorType*/,
                                                                 std::optional<std::string> /*reason*/) {
  co_return;
}

asio::awaitable<void> ZIVClientPhone::Impl::receivedOfferRequestForCall(std::string /*callId*/,
                                                                        std::string /*caller*/) {
  co_return;
}

asio::awaitable<void> ZIVClientPhone::Impl::receivedEndForCall(std::string /*callId*/) { co_return; }

asio::awaitable<void> ZIVClientPhone::Impl::receivedProvisionalResponseForCall(std::string /*callId*/,
                                                                               std::int64_t /*status*/,
                                                                               std::string /*reason*/) {
  co_return;
}

asio::awaitable<std::string> ZIVClientPhone::Impl::receivedOffer(std::string /*sdp*/, std::string /*callId*/,
                                                                  std::string /*caller*/) {
  throw ZIVClientError(ZIVClientErrors::nilCall);
  co_return std::string();
}

asio::awaitable<void> ZIVClientPhone::Impl::processOffer(std::string /*callId*/, std::string /*sdp*/) { co_return; }

asio::awaitable<void> ZIVClientPhone::Impl::receivedCallConfigForCall(std::string /*callId*/,
                                                                      std::vector<RTCIceServer> /*iceServers*/) {
  co_return;
}

asio::awaitable<std::optional<RTCIceCandidate>> ZIVClientPhone::Impl::receivedIceCandidateForCall(
    std::string /*callId*/, RTCIceCandidate /*iceCandidate*/) {
  co_return std::nullopt;
}

// --- ZIVClientPhone

ZIVClientPhone::ZIVClientPhone() = default;
ZIVClientPhone::~ZIVClientPhone() = default;

std::vector<std::shared_ptr<ZIVClientCall>> ZIVClientPhone::currentCalls() const { return impl_->currentCalls(); }

}  // namespace KorveliOS
