/*
 * Turns each public topic operation into a TopicRequest and runs it as a task on
 * KorvelTransportActor's executor. There, sendIfConnected checks the topic's connected flag and
 * passes the request to the protocol handler call that matches its kind. The plain forms give the
 * task only a weak reference, so a topic the application has already released sends nothing. The
 * ...Async forms keep the topic alive until the send ends, then call the completion once and log
 * anything it throws. Impl holds the name, handler, flag and weakly held delegate, and make builds
 * the public object and its Impl together.
 */
#include <KorveliOS/ZIVTopic.h>

#include <utility>

#include <platform/Error.h>
#include <platform/Task.h>

#include "runtime/Actors.h"
#include "runtime/Labels.h"
#include "session/TopicName.h"
#include "session/ZIVTopicImpl.h"

namespace KorveliOS {

namespace {

platform::Logger topicLogger() { return componentLogger("ZIVTopic"); }

// One request of a topic, with its own arguments.
struct TopicRequest {
  // Each kind reads only its own fields: deleteFlag for disconnect, key for submitData and
  // deleteData, value for submitData, message for sendMessage.
  enum class Kind { unsubscribe, disconnect, submitData, deleteData, sendMessage };
  Kind kind{};
  bool deleteFlag = false;
  std::string key{};
  std::string value{};
  std::string message{};
};

// The asynchronous form of every request: sends only while the topic is connected at the moment
// it is checked, and returns once the send has succeeded or failed.
asio::awaitable<void> sendIfConnected(std::shared_ptr<ZIVTopic> topic, TopicRequest request) {
  ZIVTopic::Impl& impl = ZIVTopic::Impl::of(*topic);
  // The flag is read once, here. A topic that is marked disconnected after this check still has
  // its request sent.
  if (!impl.connected()) co_return;
  std::shared_ptr<GatewayProtocolHandler> handler = impl.protocolHandler();
  // The name is copied out of Impl so that the copy can be moved into the handler call while the
  // topic's own name stays intact.
  std::string name = impl.name();
  using Kind = TopicRequest::Kind;
  if (request.kind == Kind::unsubscribe) {
    co_await handler->unsubscribeFromTopic(std::move(name));
  } else if (request.kind == Kind::disconnect) {
    co_await handler->disconnectFromTopic(std::move(name), request.deleteFlag);
  } else if (request.kind == Kind::submitData) {
    co_await handler->submitDataToTopic(std::move(name), std::move(request.key), std::move(request.value));
  } else if (request.kind == Kind::deleteData) {
    co_await handler->deleteDataFromTopic(std::move(name), std::move(request.key));
  } else {
    // sendMessage is the only kind that reaches this branch.
    co_await handler->sendMessageToTopic(std::move(name), std::move(request.message));
  }
}

// The task of a form without a completion: holds the topic weakly until it runs.
asio::awaitable<void> sendWeakly(std::weak_ptr<ZIVTopic> weakTopic, TopicRequest request) {
  // The lock happens when the task runs, not when it is started. If the last strong reference went
  // away in between, nothing is sent.
  std::shared_ptr<ZIVTopic> topic = weakTopic.lock();
  if (!topic) co_return;
  co_await sendIfConnected(std::move(topic), std::move(request));
}

// The task of an ...Async form: the completion is called once, whether or not anything was sent.
asio::awaitable<void> sendThenComplete(std::shared_ptr<ZIVTopic> topic, TopicRequest request,
                                       ZIVTopic::Completion completion) {
  // If the send throws, the exception leaves this coroutine before the completion is reached, so
  // the completion is skipped.
  co_await sendIfConnected(std::move(topic), std::move(request));
  if (!completion) co_return;
  // An exception from the application's completion is logged here and does not reach the task.
  try {
    completion();
  } catch (...) {
    topicLogger().error("A topic operation's completion ended with an error: " +
                        platform::describeError(std::current_exception()));
  }
}

// Only a weak reference goes into the task, so a pending request does not keep the topic alive.
void start(const std::shared_ptr<ZIVTopic>& topic, TopicRequest request) {
  platform::startTask(KorvelTransportActor::shared().executor(),
                      sendWeakly(std::weak_ptr<ZIVTopic>(topic), std::move(request)), topicLogger(), "Topic request");
}

// The shared_ptr is copied into the coroutine and keeps the topic alive until the completion has
// run.
void startWithCompletion(const std::shared_ptr<ZIVTopic>& topic, TopicRequest request, ZIVTopic::Completion completion) {
  platform::startTask(KorvelTransportActor::shared().executor(),
                      sendThenComplete(topic, std::move(request), std::move(completion)), topicLogger(),
                      "Topic request");
}

}  // namespace

// notifyTopicDelegate in the header calls this, which keeps the logger private to this file.
void logTopicDelegateFailure(std::exception_ptr error) {
  topicLogger().error("A topic delegate method ended with an error: " + platform::describeError(error));
}

// --- ZIVTopic::Impl

std::shared_ptr<ZIVTopic> ZIVTopic::Impl::make(std::shared_ptr<GatewayProtocolHandler> protocolHandler,
                                                std::string name) {
  // The topic is built with new and gets its Impl right after. The public accessors dereference
  // impl_, and the operations need shared_from_this, so a topic is usable only when it comes from
  // here.
  std::shared_ptr<ZIVTopic> topic(new ZIVTopic());
  topic->impl_ = std::make_unique<Impl>(std::move(protocolHandler), std::move(name));
  return topic;
}

// nameKey_ is derived from the stored name_. This works because name_ is declared before nameKey_
// and is therefore already initialized.
ZIVTopic::Impl::Impl(std::shared_ptr<GatewayProtocolHandler> protocolHandler, std::string name)
    : protocolHandler_(std::move(protocolHandler)), name_(std::move(name)), nameKey_(topicNameKey(name_)) {}

std::shared_ptr<ZIVTopicDelegate> ZIVTopic::Impl::delegate() const {
  std::lock_guard lock(mutex_);
  // The result is null once the application has released its delegate, because the topic never
  // keeps the delegate alive.
  return delegate_.lock();
}

void ZIVTopic::Impl::setDelegate(const std::shared_ptr<ZIVTopicDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

// --- ZIVTopic

ZIVTopic::ZIVTopic() = default;
ZIVTopic::~ZIVTopic() = default;

std::shared_ptr<ZIVTopicDelegate> ZIVTopic::delegate() const { return impl_->delegate(); }
std::string ZIVTopic::name() const { return impl_->name(); }
bool ZIVTopic::connected() const { return impl_->connected(); }

// The form without a flag sends an unsubscribe request, not a disconnect. shared_from_this
// requires the topic to be owned by a shared_ptr.
void ZIVTopic::disconnect() { start(shared_from_this(), TopicRequest{.kind = TopicRequest::Kind::unsubscribe}); }

void ZIVTopic::disconnectAsync(Completion completion) {
  startWithCompletion(shared_from_this(), TopicRequest{.kind = TopicRequest::Kind::unsubscribe}, std::move(completion));
}

void ZIVTopic::disconnect(bool deleteFlag) {
  // The form with a flag sends a disconnect request that carries deleteFlag.
  start(shared_from_this(), TopicRequest{.kind = TopicRequest::Kind::disconnect, .deleteFlag = deleteFlag});
}

void ZIVTopic::disconnectAsync(bool deleteFlag, Completion completion) {
  startWithCompletion(shared_from_this(), TopicRequest{.kind = TopicRequest::Kind::disconnect, .deleteFlag = deleteFlag},
                      std::move(completion));
}

void ZIVTopic::submitData(std::string key, std::string value) {
  start(shared_from_this(),
        TopicRequest{.kind = TopicRequest::Kind::submitData, .key = std::move(key), .value = std::move(value)});
}

void ZIVTopic::submitDataAsync(std::string key, std::string value, Completion completion) {
  startWithCompletion(shared_from_this(),
                      TopicRequest{.kind = TopicRequest::Kind::submitData, .key = std::move(key), .value = std::move(value)},
                      std::move(completion));
}

void ZIVTopic::deleteData(std::string key) {
  start(shared_from_this(), TopicRequest{.kind = TopicRequest::Kind::deleteData, .key = std::move(key)});
}

void ZIVTopic::deleteDataAsync(std::string key, Completion completion) {
  startWithCompletion(shared_from_this(), TopicRequest{.kind = TopicRequest::Kind::deleteData, .key = std::move(key)},
                      std::move(completion));
}

void ZIVTopic::sendAedMessage(std::string message) {
  // An AED message travels as a sendMessage request.
  start(shared_from_this(), TopicRequest{.kind = TopicRequest::Kind::sendMessage, .message = std::move(message)});
}

void ZIVTopic::sendAedMessageAsync(std::string message, Completion completion) {
  startWithCompletion(shared_from_this(),
                      TopicRequest{.kind = TopicRequest::Kind::sendMessage, .message = std::move(message)},
                      std::move(completion));
}

}  // namespace KorveliOS
