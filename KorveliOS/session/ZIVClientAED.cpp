/*
 * Runs the topic factory. createTopic finds or appends a topic under the mutex, then sets its
 * delegate. If the topic is not connected, it starts a task on KorvelTransportActor that sends the
 * create request. The inbound topic stage reaches topics through topicNamed and the failure
 * events, and each event looks the topic up again and notifies its delegate.
 */
#include <KorveliOS/ZIVClientAED.h>

#include <utility>

#include <platform/Task.h>

#include "runtime/Actors.h"
#include "runtime/Labels.h"
#include "session/TopicName.h"
#include "session/ZIVClientAEDImpl.h"
#include "session/ZIVTopicImpl.h"

namespace KorveliOS {

namespace {

// Sends "CREATE_TOPIC" unless the factory is gone by the time the task runs.
asio::awaitable<void> sendCreateTopic(std::weak_ptr<ZIVClientAED> weakFactory, std::string name,
                                      std::int64_t expiryTime) {
  std::shared_ptr<GatewayProtocolHandler> handler;
  // The task holds the factory only weakly, so a pending create does not keep the factory alive.
  // The factory reference is dropped at the end of this statement, before the await, and only the
  // handler is kept.
  if (auto factory = weakFactory.lock()) handler = ZIVClientAED::Impl::of(*factory).protocolHandler();
  if (!handler) co_return;
  co_await handler->createTopic(std::move(name), expiryTime);
}

// The last of `topics` whose name key is `key`.
std::shared_ptr<ZIVTopic> lastNamed(const std::vector<std::shared_ptr<ZIVTopic>>& topics, const std::string& key) {
  // Scans the whole list and keeps overwriting found, so if two topics shared a key the later one
  // would win.
  std::shared_ptr<ZIVTopic> found;
  for (const auto& topic : topics) {
    if (ZIVTopic::Impl::of(*topic).nameKey() == key) found = topic;
  }
  return found;
}

}  // namespace

// --- ZIVClientAED::Impl

std::shared_ptr<ZIVClientAED> ZIVClientAED::Impl::make(std::shared_ptr<GatewayProtocolHandler> protocolHandler) {
  std::shared_ptr<ZIVClientAED> aed(new ZIVClientAED());
  // impl_ is filled after construction because Impl keeps a reference to its owner.
  aed->impl_ = std::make_unique<Impl>(*aed, std::move(protocolHandler));
  return aed;
}

std::shared_ptr<GatewayProtocolHandlerAedDelegate> ZIVClientAED::Impl::asAedDelegate(
    const std::shared_ptr<ZIVClientAED>& aed) {
  if (!aed) return nullptr;
  // Aliasing constructor: the result points at the Impl but shares the factory's ownership.
  // Holding it keeps the whole ZIVClientAED alive. A null factory gives null.
  return std::shared_ptr<GatewayProtocolHandlerAedDelegate>(aed, aed->impl_.get());
}

ZIVClientAED::Impl::Impl(ZIVClientAED& owner, std::shared_ptr<GatewayProtocolHandler> protocolHandler)
    : owner_(owner), protocolHandler_(std::move(protocolHandler)) {}

// The list, and with it every topic nobody else holds, goes with the factory.
ZIVClientAED::Impl::~Impl() = default;

std::shared_ptr<ZIVTopic> ZIVClientAED::Impl::createTopic(std::string name, std::int64_t expiryTime,
                                                           const std::shared_ptr<ZIVTopicDelegate>& delegate) {
  // The key is normalised before the lock is taken, so ICU work never runs under the mutex.
  const std::string key = topicNameKey(name);
  std::shared_ptr<ZIVTopic> topic;
  {
    std::lock_guard lock(mutex_);
    for (const auto& candidate : topicArray_) {
      // The first match is reused. Creating "é" once as one code point and once as "e" plus a
      // combining accent yields one topic, and the second call's delegate replaces the first.
      if (ZIVTopic::Impl::of(*candidate).nameKey() == key) {
        topic = candidate;
        break;
      }
    }
    if (!topic) {
      topic = ZIVTopic::Impl::make(protocolHandler_, name);
      topicArray_.push_back(topic);
    }
  }
  ZIVTopic::Impl& impl = ZIVTopic::Impl::of(*topic);
  // This runs outside the lock and on every call, so reuse also replaces the delegate.
  impl.setDelegate(delegate);
  // A topic that is already connected gets no second create request.
  if (impl.connected()) return topic;
  // name can be moved now because the key and the topic were already built from it.
  platform::startTask(KorvelTransportActor::shared().executor(),
                      sendCreateTopic(owner_.weak_from_this(), std::move(name), expiryTime),
                      componentLogger("ZIVClientAED"), "Creating a topic");
  return topic;
}

std::vector<std::shared_ptr<ZIVTopic>> ZIVClientAED::Impl::topicArray() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers iterate without holding the mutex.
  return topicArray_;
}

std::shared_ptr<ZIVTopic> ZIVClientAED::Impl::topicNamed(const std::string& name) const {
  const std::string key = topicNameKey(name);
  std::lock_guard lock(mutex_);
  return lastNamed(topicArray_, key);
}

void ZIVClientAED::Impl::setConnected(bool connected, const std::string& name) {
  // topicNamed has already released the lock, so the connected flag is set unlocked.
  if (auto topic = topicNamed(name)) ZIVTopic::Impl::of(*topic).setConnected(connected);
}

void ZIVClientAED::Impl::topicConnected(const std::string& name) { setConnected(true, name); }

void ZIVClientAED::Impl::topicDisconnected(const std::string& name) { setConnected(false, name); }

void ZIVClientAED::Impl::notifyDidNotConnect(const std::string& name, const std::string& message) {
  auto topic = topicNamed(name);
  if (!topic) return;
  // The delegate is notified with no lock held, because topicNamed returned before this call.
  notifyTopicDelegate(topic, [&](ZIVTopicDelegate& delegate) { delegate.topicDidNotConnectWithMessage(topic, message); });
}

void ZIVClientAED::Impl::topicCreateFailed(const std::string& name, const std::string& message) {
  // Topic-create, topic-data and subscribe failures all reach the delegate as the same
  // did-not-connect event.
  notifyDidNotConnect(name, message);
}

void ZIVClientAED::Impl::topicDataFailed(const std::string& name, const std::string& message) {
  notifyDidNotConnect(name, message);
}

void ZIVClientAED::Impl::subscribeFailed(const std::string& name, const std::string& message) {
  notifyDidNotConnect(name, message);
}

void ZIVClientAED::Impl::topicDeleteFailed(const std::string& name, const std::string& message) {
  auto topic = topicNamed(name);
  if (!topic) return;
  notifyTopicDelegate(topic, [&](ZIVTopicDelegate& delegate) { delegate.topicDidNotDeleteWithMessage(topic, message); });
}

void ZIVClientAED::Impl::publishFailed(const std::string& name, const std::string& message, const std::string& key,
                                       const std::string& value) {
  auto topic = topicNamed(name);
  if (!topic) return;
  notifyTopicDelegate(topic, [&](ZIVTopicDelegate& delegate) {
    delegate.topicDidNotSubmitWithKeyValueMessage(topic, key, value, message);
  });
}

void ZIVClientAED::Impl::unpublishFailed(const std::string& name, const std::string& message, const std::string& key) {
  auto topic = topicNamed(name);
  if (!topic) return;
  notifyTopicDelegate(topic, [&](ZIVTopicDelegate& delegate) {
    delegate.topicDidNotDeleteDataWithKeyMessage(topic, key, message);
  });
}

void ZIVClientAED::Impl::sendMessageFailed(const std::string& name, const std::string& message,
                                           const std::string& originalMessage) {
  auto topic = topicNamed(name);
  if (!topic) return;
  notifyTopicDelegate(topic, [&](ZIVTopicDelegate& delegate) {
    // The delegate receives the original message before the error text, the reverse of this
    // method's parameter order.
    delegate.topicDidNotSendMessageMessage(topic, originalMessage, message);
  });
}

// --- ZIVClientAED

ZIVClientAED::ZIVClientAED() = default;
ZIVClientAED::~ZIVClientAED() = default;

std::shared_ptr<ZIVTopic> ZIVClientAED::createTopic(std::string name, std::shared_ptr<ZIVTopicDelegate> delegate) {
  // The two-argument form sends an expiry time of 0.
  return impl_->createTopic(std::move(name), 0, delegate);
}

std::shared_ptr<ZIVTopic> ZIVClientAED::createTopic(std::string name, std::int64_t expiryTime,
                                                    std::shared_ptr<ZIVTopicDelegate> delegate) {
  return impl_->createTopic(std::move(name), expiryTime, delegate);
}

}  // namespace KorveliOS
