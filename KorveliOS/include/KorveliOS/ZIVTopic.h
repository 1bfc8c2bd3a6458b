// One data topic of the gateway, as the application holds it. The session's topic factory
// (ZIVClientAED) makes topics and joins them; the topic's delegate hears the gateway's answers.
//
// Every request is sent only while the topic is connected (the gateway confirmed the
// subscription); otherwise it does nothing. The forms without a completion start their work on the
// kit's transport thread and return at once, holding the topic weakly; the ...Async forms call
// the completion once, on the kit's transport thread, when the request has gone out or was not
// sent. Nothing is reported to the caller; the gateway's answers reach the delegate.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <KorveliOS/ZIVTopicDelegate.h>

namespace KorveliOS {

class ZIVTopic : public std::enable_shared_from_this<ZIVTopic> {
 public:
  // The kit's side of the topic; the application never sees it defined.
  class Impl;

  using Completion = std::function<void()>;

  ZIVTopic(const ZIVTopic&) = delete;
  ZIVTopic& operator=(const ZIVTopic&) = delete;
  ~ZIVTopic();

  // The delegate the topic was last created with, held weakly.
  std::shared_ptr<ZIVTopicDelegate> delegate() const;
  // The name, as given when the topic was created.
  std::string name() const;
  // Whether the gateway has confirmed the subscription. Safe to read from any thread.
  bool connected() const;

  // Leaves the topic ("UNSUBSCRIBE").
  void disconnect();
  void disconnectAsync(Completion completion);
  // Deletes the topic for everyone ("DELETE_TOPIC") when `deleteFlag`; otherwise as disconnect().
  void disconnect(bool deleteFlag);
  void disconnectAsync(bool deleteFlag, Completion completion);
  // Publishes `key` = `value` ("PUBLISH").
  void submitData(std::string key, std::string value);
  void submitDataAsync(std::string key, std::string value, Completion completion);
  // Removes `key` ("UNPUBLISH").
  void deleteData(std::string key);
  void deleteDataAsync(std::string key, Completion completion);
  // Sends `message` to the other subscribers ("SEND_MESSAGE").
  void sendAedMessage(std::string message);
  void sendAedMessageAsync(std::string message, Completion completion);

 private:
  ZIVTopic();

  std::unique_ptr<Impl> impl_;
};

}  // namespace KorveliOS
