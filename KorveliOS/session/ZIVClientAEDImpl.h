// The kit's side of the topic factory: the list of every topic it made, and the events through
// which the inbound topic stage reaches topics by name.
//
// createTopic runs on the application's thread while the inbound topic stage looks topics up on
// KorvelTransportActor, so the list is guarded by a mutex; delegates are called with no lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <KorveliOS/ZIVClientAED.h>

#include "protocol/GatewayProtocolHandler.h"
#include "protocol/GatewayProtocolHandlerAedDelegate.h"

namespace KorveliOS {

class ZIVClientAED::Impl final : public GatewayProtocolHandlerAedDelegate {
 public:
  // A factory sending through `protocolHandler`, with no topics. The caller makes it the
  // handler's topic delegate (aedDelegate(protocolHandler's topic delegate)).
  static std::shared_ptr<ZIVClientAED> make(std::shared_ptr<GatewayProtocolHandler> protocolHandler);
  static Impl& of(ZIVClientAED& aed) { return *aed.impl_; }
  // The factory as the handler's topic delegate: shares the factory's ownership.
  static std::shared_ptr<GatewayProtocolHandlerAedDelegate> asAedDelegate(const std::shared_ptr<ZIVClientAED>& aed);

  Impl(ZIVClientAED& owner, std::shared_ptr<GatewayProtocolHandler> protocolHandler);
  ~Impl() override;

  std::shared_ptr<ZIVTopic> createTopic(std::string name, std::int64_t expiryTime,
                                        const std::shared_ptr<ZIVTopicDelegate>& delegate);

  // Every topic made here, in the order of creation.
  std::vector<std::shared_ptr<ZIVTopic>> topicArray() const;
  const std::shared_ptr<GatewayProtocolHandler>& protocolHandler() const noexcept { return protocolHandler_; }

  // GatewayProtocolHandlerAedDelegate.
  std::shared_ptr<ZIVTopic> topicNamed(const std::string& name) const override;
  void topicConnected(const std::string& name) override;
  void topicDisconnected(const std::string& name) override;
  void topicCreateFailed(const std::string& name, const std::string& message) override;
  void topicDataFailed(const std::string& name, const std::string& message) override;
  void subscribeFailed(const std::string& name, const std::string& message) override;
  void topicDeleteFailed(const std::string& name, const std::string& message) override;
  void publishFailed(const std::string& name, const std::string& message, const std::string& key,
                     const std::string& value) override;
  void unpublishFailed(const std::string& name, const std::string& message, const std::string& key) override;
  void sendMessageFailed(const std::string& name, const std::string& message,
                         const std::string& originalMessage) override;

 private:
  void setConnected(bool connected, const std::string& name);
  void notifyDidNotConnect(const std::string& name, const std::string& message);

  ZIVClientAED& owner_;
  const std::shared_ptr<GatewayProtocolHandler> protocolHandler_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ZIVTopic>> topicArray_;
};

}  // namespace KorveliOS
