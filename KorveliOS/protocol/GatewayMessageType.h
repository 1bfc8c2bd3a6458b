// The "type" strings of the gateway messages that the kit knows. Outbound-only types that are not
// cases here ("DTMF", "OK", "SUBSCRIBE", "UNSUBSCRIBE", "UNPUBLISH", "SEND_MESSAGE",
// "CREATE_TOPIC", "DELETE_TOPIC", "GET_ALL_TOPIC_DATA") are written as literals where they are
// sent. A received "type" matches only when equal character for character.
#pragma once

#include <cstdint>
#include <string_view>

#include <KorveliOS/RawValue.h>

namespace KorveliOS {

enum class GatewayMessageType : std::uint8_t {
  ping,
  pong,
  initialise,
  capabilities,
  initialisationSuccess,
  initialisationError,
  systemFailure,
  multipart,
  answer,
  connect,
  displayName,
  error,
  end,
  established,
  offer,
  offerRequest,
  ringing,
  iceCandidate,
  callConfig,
  provisionalResponse,
  callId,
  publish,
  subscribed,
  unsubscribed,
  published,
  unpublished,
  messageSent,
  topicCreated,
  topicDeleted,
  topicData,
  aedNotFound,
  aedConflict,
  aedError,
  topicExpired,
  topicUpdate,
  topicMessage,
  topicConflict,
  topicCreateError,
  topicDeleteError,
  topicDataError,
  publishError,
  unpublishError,
  subscribeError,
  subscribeConflict,
  unsubscribeError,
  sendMessageError,
};

// The type string of the case, exactly as on the wire.
std::string_view rawValue(GatewayMessageType type) noexcept;

template <>
struct EnumCases<GatewayMessageType> {
  static constexpr std::array values{
      GatewayMessageType::ping,
      GatewayMessageType::pong,
      GatewayMessageType::initialise,
      GatewayMessageType::capabilities,
      GatewayMessageType::initialisationSuccess,
      GatewayMessageType::initialisationError,
      GatewayMessageType::systemFailure,
      GatewayMessageType::multipart,
      GatewayMessageType::answer,
      GatewayMessageType::connect,
      GatewayMessageType::displayName,
      GatewayMessageType::error,
      GatewayMessageType::end,
      GatewayMessageType::established,
      GatewayMessageType::offer,
      GatewayMessageType::offerRequest,
      GatewayMessageType::ringing,
      GatewayMessageType::iceCandidate,
      GatewayMessageType::callConfig,
      GatewayMessageType::provisionalResponse,
      GatewayMessageType::callId,
      GatewayMessageType::publish,
      GatewayMessageType::subscribed,
      GatewayMessageType::unsubscribed,
      GatewayMessageType::published,
      GatewayMessageType::unpublished,
      GatewayMessageType::messageSent,
      GatewayMessageType::topicCreated,
      GatewayMessageType::topicDeleted,
      GatewayMessageType::topicData,
      GatewayMessageType::aedNotFound,
      GatewayMessageType::aedConflict,
      GatewayMessageType::aedError,
      GatewayMessageType::topicExpired,
      GatewayMessageType::topicUpdate,
      GatewayMessageType::topicMessage,
      GatewayMessageType::topicConflict,
      GatewayMessageType::topicCreateError,
      GatewayMessageType::topicDeleteError,
      GatewayMessageType::topicDataError,
      GatewayMessageType::publishError,
      GatewayMessageType::unpublishError,
      GatewayMessageType::subscribeError,
      GatewayMessageType::subscribeConflict,
      GatewayMessageType::unsubscribeError,
      GatewayMessageType::sendMessageError,
  };
};

}  // namespace KorveliOS
