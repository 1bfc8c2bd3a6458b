// The kit's side of a topic: its name, its connected flag, its delegate and the protocol handler
// it sends through.
//
// The factory sets the delegate on the caller's thread; the inbound topic stage reads it and sets
// `connected` on KorvelTransportActor; the application reads `connected` from any thread. The
// delegate is therefore guarded by a mutex and the flag is atomic.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <platform/Logger.h>

#include <KorveliOS/ZIVTopic.h>
#include <KorveliOS/ZIVTopicDelegate.h>

#include "protocol/GatewayProtocolHandler.h"

namespace KorveliOS {

class ZIVTopic::Impl {
 public:
  // A topic named `name`, not connected, without delegate, sending through `protocolHandler`.
  static std::shared_ptr<ZIVTopic> make(std::shared_ptr<GatewayProtocolHandler> protocolHandler, std::string name);
  static Impl& of(ZIVTopic& topic) { return *topic.impl_; }

  Impl(std::shared_ptr<GatewayProtocolHandler> protocolHandler, std::string name);

  const std::string& name() const noexcept { return name_; }
  // The name as lookups compare it (see session/TopicName.h).
  const std::string& nameKey() const noexcept { return nameKey_; }
  const std::shared_ptr<GatewayProtocolHandler>& protocolHandler() const noexcept { return protocolHandler_; }

  bool connected() const noexcept { return connected_.load(std::memory_order_acquire); }
  void setConnected(bool connected) noexcept { connected_.store(connected, std::memory_order_release); }

  std::shared_ptr<ZIVTopicDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<ZIVTopicDelegate>& delegate);

 private:
  const std::shared_ptr<GatewayProtocolHandler> protocolHandler_;
  const std::string name_;
  const std::string nameKey_;
  std::atomic<bool> connected_{false};
  mutable std::mutex mutex_;
  std::weak_ptr<ZIVTopicDelegate> delegate_;
};

// Logs an exception that a topic delegate's method let escape.
void logTopicDelegateFailure(std::exception_ptr error);

// Calls `method(delegate)` on the topic's delegate when it has one; an exception the application
// lets escape is logged, not passed on. On KorvelTransportActor.
template <class Method>
void notifyTopicDelegate(const std::shared_ptr<ZIVTopic>& topic, Method method) {
  auto delegate = ZIVTopic::Impl::of(*topic).delegate();
  if (!delegate) return;
  try {
    method(*delegate);
  } catch (...) {
    logTopicDelegateFailure(std::current_exception());
  }
}

}  // namespace KorveliOS
