// The kit's side of the session: it owns the protocol handler, the offer-type machine, the topic
// factory and the phone, is the handler's session delegate, and delivers the session's events to
// the application (it is its own KorvelDelegate).
//
// The public accessors run on the application's threads, so the fields they reach are guarded
// (a mutex, atomics); everything else runs on KorvelTransportActor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <platform/Logger.h>
#include <platform/NotificationCenter.h>

#include <KorveliOS/ZIVClientAED.h>
#include <KorveliOS/ZIVClientPhone.h>
#include <KorveliOS/ZIVUC.h>

#include "protocol/OfferTypeMachine.h"
#include "protocol/GatewayProtocolHandler.h"
#include "protocol/GatewayProtocolHandlerSessionDelegate.h"
#include "session/KorvelDelegate.h"

namespace KorveliOS {

class ZIVUC::Impl final : public GatewayProtocolHandlerSessionDelegate, public KorvelDelegate {
 public:
  // A session as the factories make it: its protocol handler on the kit's WebSocket transport,
  // or on the transport `makeTransport` gives. Runs on the calling thread; nothing of the session
  // is visible to anyone else before it returns.
  static std::shared_ptr<ZIVUC> make(std::string configuration, std::vector<std::string> stunServers,
                                     std::shared_ptr<ZIVUCDelegate> delegate, ZIVUCOptions options,
                                     std::optional<GatewayProtocolHandler::TransportFactory> makeTransport = {});
  static Impl& of(ZIVUC& uc) { return *uc.impl_; }

  Impl(ZIVUC& owner, std::shared_ptr<OfferTypeMachine> offerTypeMachine,
       std::shared_ptr<GatewayProtocolHandler> protocolHandler, std::shared_ptr<ZIVClientAED> aed,
       std::vector<std::string> stunServers);
  ~Impl() override;

  const std::shared_ptr<GatewayProtocolHandler>& protocolHandler() const noexcept { return protocolHandler_; }
  const std::shared_ptr<OfferTypeMachine>& offerTypeMachine() const noexcept { return offerTypeMachine_; }
  const std::vector<std::string>& stunServers() const noexcept { return stunServers_; }
  // The gateway's version at the last registration; 0 before.
  std::int64_t swiftVersion() const noexcept { return swiftVersion_.load(std::memory_order_acquire); }

  // --- The public properties (any thread).
  std::shared_ptr<ZIVClientAED> aed() const;
  void setAed(std::shared_ptr<ZIVClientAED> aed);
  bool useCookies() const;
  void setUseCookies(bool useCookies);
  bool connection() const noexcept { return connection_->load(std::memory_order_acquire); }
  void setConnection(bool connection) noexcept { connection_->store(connection, std::memory_order_release); }
  // Made on first use, on KorvelTransportActor: in place when called there, otherwise the caller
  // waits for the actor to make it.
  std::shared_ptr<ZIVClientPhone> phone();
  void setPhone(std::shared_ptr<ZIVClientPhone> phone);

  // --- The bodies of the public operations. Each runs on KorvelTransportActor; never throws.
  asio::awaitable<void> startSession();
  asio::awaitable<void> stopSession();
  asio::awaitable<void> setNetworkReachable(bool reachable);
  asio::awaitable<void> acceptAnyCertificate(bool accept);

  // --- GatewayProtocolHandlerSessionDelegate (on KorvelTransportActor).
  asio::awaitable<void> registrationSucceeded(std::int64_t version) override;
  asio::awaitable<void> sessionTerminated() override;
  asio::awaitable<void> sessionFailedToStart() override;
  asio::awaitable<void> sessionLostConnection() override;
  asio::awaitable<void> sessionReceivedSystemFailure() override;
  asio::awaitable<void> willRetryConnection(std::int64_t number, double delay) override;
  asio::awaitable<void> didReestablishConnection() override;

  // --- KorvelDelegate.
  std::shared_ptr<ZIVUCDelegate> delegate() const override;
  void setDelegate(std::shared_ptr<ZIVUCDelegate> delegate) override;
  asio::awaitable<void> didStartSession(std::shared_ptr<ZIVUC> session) override;
  asio::awaitable<void> didFailToStartSession(std::shared_ptr<ZIVUC> session) override;
  asio::awaitable<void> didReceiveSystemFailure(std::shared_ptr<ZIVUC> session) override;
  asio::awaitable<void> didLoseConnection(std::shared_ptr<ZIVUC> session) override;
  asio::awaitable<void> uc(std::shared_ptr<ZIVUC> session, std::int64_t willRetryConnection, double in) override;
  asio::awaitable<void> didReestablishConnection(std::shared_ptr<ZIVUC> session) override;

 private:
  // Records the options in the user defaults.
  void processUCOptions(ZIVUCOptions options);
  // Makes the phone unless one was made already; on KorvelTransportActor.
  void createPhone();
  // The session as its events name it; null once the application has released it.
  std::shared_ptr<ZIVUC> owner() const { return owner_.weak_from_this().lock(); }

  ZIVUC& owner_;
  platform::Logger logger_;
  const std::shared_ptr<OfferTypeMachine> offerTypeMachine_;
  const std::shared_ptr<GatewayProtocolHandler> protocolHandler_;
  const std::vector<std::string> stunServers_;
  std::atomic<std::int64_t> swiftVersion_{0};
  // Shared with the "isWebSocketActive" observer, which may run on any thread.
  const std::shared_ptr<std::atomic<bool>> connection_ = std::make_shared<std::atomic<bool>>(false);
  // Set once while the session is made; the session itself.
  std::weak_ptr<KorvelDelegate> korvelDelegate_;

  mutable std::mutex mutex_;
  std::weak_ptr<ZIVUCDelegate> delegate_;
  std::shared_ptr<ZIVClientAED> aed_;
  bool useCookies_ = false;
  bool createdPhone_ = false;
  std::vector<std::shared_ptr<ZIVClientPhone>> storePhone_;
  std::shared_ptr<ZIVClientPhone> phone_;

  platform::NotificationCenter::Observation webSocketActiveObservation_;
};

}  // namespace KorveliOS
