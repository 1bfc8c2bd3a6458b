// The application's delegate of a data topic: the gateway's answers and the other parties'
// changes. Every method is required.
//
// The methods are called on the kit's transport thread, one at a time, and the kit waits for each
// to return. They must not block waiting for other work of the kit, and should not throw (an
// exception is caught and logged). A topic holds its delegate weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <KorveliOS/AedData.h>

namespace KorveliOS {

class ZIVTopic;

class ZIVTopicDelegate {
 public:
  virtual ~ZIVTopicDelegate() = default;

  // The topic is joined: the snapshot of its data ("TOPIC_DATA").
  virtual void topicDidConnectWithData(const std::shared_ptr<ZIVTopic>& topic, std::shared_ptr<AedData> data) = 0;
  // The topic was deleted ("TOPIC_DELETED"); topicDidDelete follows.
  virtual void topicDidDeleteWithMessage(const std::shared_ptr<ZIVTopic>& topic, const std::string& message) = 0;
  // A value this party published was stored under `version` ("PUBLISHED").
  virtual void topicDidSubmitWithKeyValueVersion(const std::shared_ptr<ZIVTopic>& topic, const std::string& key,
                                                 const std::string& value, std::int64_t version) = 0;
  // A key this party removed is gone as of `version` ("UNPUBLISHED").
  virtual void topicDidDeleteDataSuccessfullyWithKeyVersion(const std::shared_ptr<ZIVTopic>& topic,
                                                            const std::string& key, std::int64_t version) = 0;
  // A message this party sent went out ("MESSAGE_SENT").
  virtual void topicDidSendMessageSuccessfullyWithMessage(const std::shared_ptr<ZIVTopic>& topic,
                                                          const std::string& message) = 0;
  // Creating, subscribing to or reading the topic failed.
  virtual void topicDidNotConnectWithMessage(const std::shared_ptr<ZIVTopic>& topic, const std::string& message) = 0;
  // Deleting the topic failed.
  virtual void topicDidNotDeleteWithMessage(const std::shared_ptr<ZIVTopic>& topic, const std::string& message) = 0;
  // Publishing `key` = `value` failed.
  virtual void topicDidNotSubmitWithKeyValueMessage(const std::shared_ptr<ZIVTopic>& topic, const std::string& key,
                                                    const std::string& value, const std::string& message) = 0;
  // Removing `key` failed.
  virtual void topicDidNotDeleteDataWithKeyMessage(const std::shared_ptr<ZIVTopic>& topic, const std::string& key,
                                                   const std::string& message) = 0;
  // Sending `originalMessage` failed; `message` is the gateway's reason.
  virtual void topicDidNotSendMessageMessage(const std::shared_ptr<ZIVTopic>& topic,
                                             const std::string& originalMessage, const std::string& message) = 0;
  // The topic is gone (deleted, or expired).
  virtual void topicDidDelete(const std::shared_ptr<ZIVTopic>& topic) = 0;
  // Another party changed `key` ("TOPIC_UPDATE"); `deleted` when it removed the key.
  virtual void topicDidUpdateWithKeyValueVersionDeleted(const std::shared_ptr<ZIVTopic>& topic, const std::string& key,
                                                        const std::string& value, std::int64_t version,
                                                        bool deleted) = 0;
  // Another party sent a message to the topic ("TOPIC_MESSAGE").
  virtual void topicDidReceiveMessage(const std::shared_ptr<ZIVTopic>& topic, const std::string& message) = 0;
};

}  // namespace KorveliOS
