// The inbound session stage: the received text read as session records.
#include "protocol/GatewayProtocolHandler.h"

#include <optional>
#include <utility>
#include <vector>

#include "protocol/InboundMessage.h"
#include "protocol/GatewayMessageType.h"
#include "protocol/GatewayProtocolHandlerSupport.h"
#include "runtime/OnTransportActor.h"

namespace KorveliOS {

asio::awaitable<void> GatewayProtocolHandler::receivedText(InboundMessage& message) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(receivedText(message));
  co_await sessionStage(message);
  co_await callStage(message);
  co_await topicStage(message);
}

asio::awaitable<void> GatewayProtocolHandler::receivedGateway(std::string message) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(receivedGateway(std::move(message)));
  InboundMessage decoded(std::move(message));
  co_await sessionStage(decoded);
}

asio::awaitable<void> GatewayProtocolHandler::sessionStage(InboundMessage& message) {
  // A text that is not an array of session records is not this stage's.
  if (!message.decodesAs<Gateway>()) co_return;
  bool handledOne = false;
  for (std::size_t index = 0; index < message.size(); ++index) {
    const std::optional<GatewayMessageType> type = message.type(index);
    if (!type || stageOf(*type) != InboundStage::session) continue;
    if (!co_await takesRecord(message, index, handledOne)) co_return;
    const Gateway record = message.take<Gateway>(index);
    if (*type == GatewayMessageType::ping) {
      Gateway pong;
      pong.type = std::string(rawValue(GatewayMessageType::pong));
      const SendResult result = co_await send(std::move(pong));
      if (result.failed()) logger_.error(handler_support::errorText(result.error));
    } else if (*type == GatewayMessageType::initialisationSuccess) {
      if (!record.swiftVersion) co_return;
      if (auto session = sessionDelegate_.lock()) co_await session->registrationSucceeded(*record.swiftVersion);
      receivedRegisterSuccess_ = true;
    } else if (*type == GatewayMessageType::initialisationError || *type == GatewayMessageType::systemFailure) {
      if (auto session = sessionDelegate_.lock()) co_await session->sessionReceivedSystemFailure();
    } else if (*type == GatewayMessageType::multipart) {
      if (auto transport = transport_) co_await transport->receivedMultipart(record);
    }
  }
}

}  // namespace KorveliOS
