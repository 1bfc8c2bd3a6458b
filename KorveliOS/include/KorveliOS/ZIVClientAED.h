// The session's topic factory (ZIVUC::aed()): creates and joins data topics and keeps every topic
// it made for as long as it lives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <KorveliOS/ZIVTopic.h>
#include <KorveliOS/ZIVTopicDelegate.h>

namespace KorveliOS {

class ZIVClientAED : public std::enable_shared_from_this<ZIVClientAED> {
 public:
  // The kit's side of the factory; the application never sees it defined.
  class Impl;

  ZIVClientAED(const ZIVClientAED&) = delete;
  ZIVClientAED& operator=(const ZIVClientAED&) = delete;
  ~ZIVClientAED();

  // The topic named `name` (names compare as Unicode text after canonical normalisation, letter
  // case counting), made on first use and otherwise the one made before, now with `delegate`
  // (held weakly; null leaves it without one). Unless the topic is connected already, the kit
  // then asks the gateway to create the topic and subscribes to it; `delegate` hears
  // topicDidConnectWithData once joined, or topicDidNotConnectWithMessage. Returns at once, from
  // any thread; never null.
  std::shared_ptr<ZIVTopic> createTopic(std::string name, std::shared_ptr<ZIVTopicDelegate> delegate);
  // The same; a topic the gateway creates now expires `expiryTime` seconds later (0: never).
  std::shared_ptr<ZIVTopic> createTopic(std::string name, std::int64_t expiryTime,
                                        std::shared_ptr<ZIVTopicDelegate> delegate);

 private:
  ZIVClientAED();

  std::unique_ptr<Impl> impl_;
};

}  // namespace KorveliOS
