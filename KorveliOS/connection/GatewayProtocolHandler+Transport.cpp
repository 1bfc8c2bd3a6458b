// The protocol handler with the kit's own transport: the gateway message transport over a
// WebSocket.
#include "protocol/GatewayProtocolHandler.h"

#include <utility>

#include "connection/GatewayMessageTransportImpl.h"

namespace KorveliOS {

std::shared_ptr<GatewayProtocolHandler> GatewayProtocolHandler::create(std::string urlString,
                                                                       std::shared_ptr<OfferTypeMachine> offerTypeMachine) {
  return create(std::move(urlString), std::move(offerTypeMachine),
                [] { return std::shared_ptr<GatewayMessageTransport>(GatewayMessageTransportImpl::make()); });
}

}  // namespace KorveliOS
