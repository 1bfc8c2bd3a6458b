// The topic factory as the protocol handler's inbound topic stage reaches it. The handler holds it
// weakly; every requirement is called by the inbound topic stage on KorvelTransportActor.
#pragma once

#include <memory>
#include <string>

#include <KorveliOS/ZIVTopic.h>

namespace KorveliOS {

class GatewayProtocolHandlerAedDelegate {
 public:
  virtual ~GatewayProtocolHandlerAedDelegate() = default;

  // The last topic of the factory's list whose name equals `name` (compared after Unicode NFC
  // normalisation); null when there is none.
  virtual std::shared_ptr<ZIVTopic> topicNamed(const std::string& name) const = 0;

  // "SUBSCRIBE_CONFLICT" and "UNSUBSCRIBE_ERROR": the topic's connected state becomes true, false.
  virtual void topicConnected(const std::string& name) = 0;
  virtual void topicDisconnected(const std::string& name) = 0;

  // The gateway's error reports, each to the topic's delegate when there is one.
  virtual void topicCreateFailed(const std::string& name, const std::string& message) = 0;
  virtual void topicDataFailed(const std::string& name, const std::string& message) = 0;
  virtual void subscribeFailed(const std::string& name, const std::string& message) = 0;
  virtual void topicDeleteFailed(const std::string& name, const std::string& message) = 0;
  virtual void publishFailed(const std::string& name, const std::string& message, const std::string& key,
                             const std::string& value) = 0;
  virtual void unpublishFailed(const std::string& name, const std::string& message, const std::string& key) = 0;
  virtual void sendMessageFailed(const std::string& name, const std::string& message,
                                 const std::string& originalMessage) = 0;
};

}  // namespace KorveliOS
