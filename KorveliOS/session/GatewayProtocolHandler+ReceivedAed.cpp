// The inbound topic stage: the received text read as topic records, each acted on through the
// topic factory (the handler's aedDelegate()).
//
// The stage keeps no state between texts and writes no log entries. A text that is not an array
// of topic records is ignored as a whole. A record of a known type that lacks a field the type
// needs ends the stage for the rest of the text; records of other types are skipped.
#include "protocol/GatewayProtocolHandler.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/InboundMessage.h"
#include "protocol/GatewayMessageType.h"
#include "runtime/OnTransportActor.h"
#include "session/ZIVTopicImpl.h"

namespace KorveliOS {

namespace {

using Type = GatewayMessageType;

// The fields a row needs.
enum Field : std::uint8_t {
  topicField = 1U << 0U,
  keyField = 1U << 1U,
  valueField = 1U << 2U,
  versionField = 1U << 3U,
  messageField = 1U << 4U,
  dataField = 1U << 5U,
  originalMessageField = 1U << 6U,
};

struct Row {
  Type type;
  unsigned required;
  // Whether the row is skipped when the factory is gone.
  bool needsFactory;
  // Whether the row acts on the record's topic itself (the factory's events find it themselves).
  bool usesTopic;
};

// In the order in which a record's type is compared.
const std::array kRows{
    Row{Type::published, topicField | keyField | valueField | versionField, true, true},
    Row{Type::subscribed, topicField, false, true},
    Row{Type::unsubscribed, topicField, true, true},
    Row{Type::unpublished, topicField | keyField | versionField, true, true},
    Row{Type::messageSent, topicField | messageField, true, true},
    Row{Type::topicCreated, 0, false, false},
    Row{Type::topicDeleted, topicField | messageField, true, true},
    Row{Type::topicData, topicField | dataField, true, true},
    Row{Type::topicExpired, topicField, true, true},
    // "deleted" is read when present and false otherwise.
    Row{Type::topicUpdate, topicField | keyField | valueField | versionField, true, true},
    Row{Type::topicMessage, topicField | messageField, true, true},
    Row{Type::topicConflict, 0, false, false},
    Row{Type::topicCreateError, topicField | messageField, true, false},
    Row{Type::topicDeleteError, topicField | messageField, true, false},
    Row{Type::topicDataError, topicField | messageField, true, false},
    Row{Type::publishError, topicField | keyField | valueField | messageField, true, false},
    Row{Type::unpublishError, topicField | keyField | messageField, true, false},
    Row{Type::subscribeError, topicField | messageField, true, false},
    Row{Type::subscribeConflict, topicField, false, false},
    Row{Type::unsubscribeError, topicField, true, false},
    Row{Type::sendMessageError, topicField | messageField | originalMessageField, true, false},
};

const Row* rowFor(const std::string& type) {
  for (const Row& row : kRows) {
    if (type == rawValue(row.type)) return &row;
  }
  return nullptr;
}

bool hasFields(const Aed& record, unsigned required) {
  const auto missing = [&](Field field, bool present) { return (required & field) != 0 && !present; };
  return !(missing(topicField, record.topic.has_value()) || missing(keyField, record.key.has_value()) ||
           missing(valueField, record.value.has_value()) || missing(versionField, record.version.has_value()) ||
           missing(messageField, record.message.has_value()) || missing(dataField, record.aedData != nullptr) ||
           missing(originalMessageField, record.originalMessage.has_value()));
}

bool isConnected(const std::shared_ptr<ZIVTopic>& topic) {
  return topic && ZIVTopic::Impl::of(*topic).connected();
}

void setConnected(const std::shared_ptr<ZIVTopic>& topic, bool connected) {
  if (topic) ZIVTopic::Impl::of(*topic).setConnected(connected);
}

// What a row does that needs no follow-up send. `topic` is the record's topic (null when the
// factory has none of that name, or is gone).
void act(Type type, const Aed& record, GatewayProtocolHandlerAedDelegate* factory,
         const std::shared_ptr<ZIVTopic>& topic) {
  switch (type) {
    case Type::published:
      if (!isConnected(topic)) return;
      notifyTopicDelegate(topic, [&](ZIVTopicDelegate& delegate) {
        delegate.topicDidSubmitWithKeyValueVersion(topic, *record.key, *record.value, *record.version);
      });
      return;
    case Type::unsubscribed:
      setConnected(topic, false);
      return;
    case Type::unpublished:
      if (!isConnected(topic)) return;
      notifyTopicDelegate(topic, [&](ZIVTopicDelegate& delegate) {
        delegate.topicDidDeleteDataSuccessfullyWithKeyVersion(topic, *record.key, *record.version);
      });
      return;
    case Type::messageSent:
      if (!topic) return;
      notifyTopicDelegate(topic, [&](ZIVTopicDelegate& delegate) {
        delegate.topicDidSendMessageSuccessfullyWithMessage(topic, *record.message);
      });
      return;
    case Type::topicDeleted:
      if (!isConnected(topic)) return;
      setConnected(topic, false);
      notifyTopicDelegate(topic, [&](ZIVTopicDelegate& delegate) {
        delegate.topicDidDeleteWithMessage(topic, *record.message);
      });
      notifyTopicDelegate(topic, [&](ZIVTopicDelegate& delegate) { delegate.topicDidDelete(topic); });
      return;
    case Type::topicData:
      if (!isConnected(topic)) return;
      notifyTopicDelegate(topic, [&](ZIVTopicDelegate& delegate) {
        delegate.topicDidConnectWithData(topic, record.aedData);
      });
      return;
    case Type::topicExpired:
      if (!topic) return;
      setConnected(topic, false);
      notifyTopicDelegate(topic, [&](ZIVTopicDelegate& delegate) { delegate.topicDidDelete(topic); });
      return;
    case Type::topicUpdate:
      if (!isConnected(topic)) return;
      notifyTopicDelegate(topic, [&](ZIVTopicDelegate& delegate) {
        delegate.topicDidUpdateWithKeyValueVersionDeleted(topic, *record.key, *record.value, *record.version,
                                                          record.deleted.value_or(false));
      });
      return;
    case Type::topicMessage:
      if (!isConnected(topic)) return;
      notifyTopicDelegate(topic, [&](ZIVTopicDelegate& delegate) {
        delegate.topicDidReceiveMessage(topic, *record.message);
      });
      return;
    case Type::topicCreateError:
      factory->topicCreateFailed(*record.topic, *record.message);
      return;
    case Type::topicDeleteError:
      factory->topicDeleteFailed(*record.topic, *record.message);
      return;
    case Type::topicDataError:
      factory->topicDataFailed(*record.topic, *record.message);
      return;
    case Type::publishError:
      factory->publishFailed(*record.topic, *record.message, *record.key, *record.value);
      return;
    case Type::unpublishError:
      factory->unpublishFailed(*record.topic, *record.message, *record.key);
      return;
    case Type::subscribeError:
      factory->subscribeFailed(*record.topic, *record.message);
      return;
    case Type::unsubscribeError:
      factory->topicDisconnected(*record.topic);
      return;
    case Type::sendMessageError:
      factory->sendMessageFailed(*record.topic, *record.message, *record.originalMessage);
      return;
    default:
      return;
  }
}

}  // namespace

asio::awaitable<void> GatewayProtocolHandler::receivedAed(std::string message) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(receivedAed(std::move(message)));
  InboundMessage decoded(std::move(message));
  co_await topicStage(decoded);
}

asio::awaitable<void> GatewayProtocolHandler::topicStage(InboundMessage& message) {
  // Not an array of topic records: nothing of this text is this stage's.
  if (!message.decodesAs<Aed>()) co_return;
  bool handledOne = false;
  for (std::size_t index = 0; index < message.size(); ++index) {
    const std::optional<GatewayMessageType> known = message.type(index);
    if (!known || stageOf(*known) != InboundStage::topic) continue;
    if (!co_await takesRecord(message, index, handledOne)) co_return;
    const Aed record = message.take<Aed>(index);
    const Row* row = rowFor(*record.type);
    if (row == nullptr) continue;
    if (!hasFields(record, row->required)) co_return;
    // Looked up afresh for every record: an earlier record's follow-up send gave up the actor.
    std::shared_ptr<GatewayProtocolHandlerAedDelegate> factory = aedDelegate_.lock();
    if (row->needsFactory && !factory) continue;
    std::shared_ptr<ZIVTopic> topic;
    if (row->usesTopic && factory) topic = factory->topicNamed(*record.topic);

    if (row->type == Type::topicCreated || row->type == Type::topicConflict) {
      std::string name = record.topic.value_or("");
      co_await subscribeToTopic(std::move(name));
    } else if (row->type == Type::subscribed || row->type == Type::subscribeConflict) {
      if (row->type == Type::subscribed) {
        setConnected(topic, true);
      } else if (factory) {
        factory->topicConnected(*record.topic);
      }
      std::string name = *record.topic;
      co_await getAllTopicDataFromTopic(std::move(name));
    } else {
      act(row->type, record, factory.get(), topic);
    }
  }
}

}  // namespace KorveliOS
