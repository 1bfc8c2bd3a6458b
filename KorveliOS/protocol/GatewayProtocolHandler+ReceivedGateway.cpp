// The inbound session stage: the received text read as session records.
#include "protocol/GatewayProtocolHandler.h"

#include <utility>
#include <vector>

#include "protocol/DecodeMessage.h"
#include "protocol/GatewayMessageType.h"
#include "protocol/GatewayProtocolHandlerSupport.h"
#include "runtime/OnTransportActor.h"

namespace KorveliOS {

asio::awaitable<void> GatewayProtocolHandler::receivedGateway(std::string message) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(receivedGateway(std::move(message)));
  std::vector<Gateway> records;
  try {
    records = decodeMessage<Gateway>(message);
  } catch (...) {
    co_return;  // a text that is not an array of session records is not this stage's
  }
  for (const Gateway& record : records) {
    if (!record.type) continue;
    const std::string& type = *record.type;
    if (type == rawValue(GatewayMessageType::ping)) {
      Gateway pong;
      pong.type = std::string(rawValue(GatewayMessageType::pong));
      const SendResult result = co_await send(std::move(pong));
      if (result.failed()) logger_.error(handler_support::errorText(result.error));
    } else if (type == rawValue(GatewayMessageType::initialisationSuccess)) {
      if (!record.swiftVersion) co_return;
      if (auto session = sessionDelegate_.lock()) co_await session->registrationSucceeded(*record.swiftVersion);
      receivedRegisterSuccess_ = true;
    } else if (type == rawValue(GatewayMessageType::initialisationError) ||
               type == rawValue(GatewayMessageType::systemFailure)) {
      if (auto session = sessionDelegate_.lock()) co_await session->sessionReceivedSystemFailure();
    } else if (type == rawValue(GatewayMessageType::multipart)) {
      if (auto transport = transport_) co_await transport->receivedMultipart(record);
    }
  }
}

}  // namespace KorveliOS
