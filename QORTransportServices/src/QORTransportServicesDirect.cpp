// Direct-client mode: a transport client connected with connect(pure: true) runs over the kit's
// network-level WebSocket client (Brisoll) instead of a connection of its own.
#include <map>

#include <platform/Task.h>

#include "QORReceiver.h"
#include "TransportCore.h"

namespace QORTransportServices::detail {
namespace {

// The interval of the keep-alive pings a direct-mode sendPing starts, in seconds.
constexpr double directPingInterval = 10.0;

}  // namespace

asio::awaitable<void> TransportCore::connectDirect(std::shared_ptr<TransportCore> self) {
  Brisoll::Brisoll::Headers folded;
  std::shared_ptr<EventLoop> loop;
  {
    std::lock_guard lock(self->mutex_);
    // In list order: a name that comes again replaces the earlier value.
    for (const auto& [name, value] : self->headers_.value_or(HTTPHeaders{})) folded[name] = value;
    // Events of the network-level client are handed to the delegate from this loop.
    loop = std::make_shared<EventLoop>("qor-direct");
    self->loop_ = loop;
  }
  auto client = Brisoll::Brisoll::make(std::move(folded), std::nullopt, std::nullopt);
  // The receiver watches the client before it connects: the connection report, every frame
  // and the end reach the delegate through it, in the order the client publishes them.
  auto receiver = QORReceiver::make(client->receiver(), self->delegate(), loop->executor(), self->logger);
  {
    std::lock_guard lock(self->mutex_);
    if (self->abandoned_) co_return;
    self->receiver_ = std::move(receiver);
    directClients::put(self.get(), client);
  }
  std::optional<std::chrono::nanoseconds> limit;
  if (self->timeout > 0) limit = std::chrono::duration_cast<std::chrono::nanoseconds>(deadlineFor(self->timeout));
  // The client's own certificate verification holds: no mode trusts any certificate.
  auto connecting = client->connect(self->urlText, false, std::nullopt, limit);
  client.reset();
  co_await std::move(connecting);
  std::lock_guard lock(self->mutex_);
  if (self->phase_ == Phase::connecting) self->phase_ = Phase::connected;
}

asio::awaitable<void> TransportCore::disconnectDirect(std::shared_ptr<TransportCore> self) {
  auto client = directClients::find(self.get());
  if (!client) co_return;
  auto closing = client->disconnect(Brisoll::Brisoll::CloseCode::normalClosure);
  co_await std::move(closing);
}

asio::awaitable<void> TransportCore::sendDirect(std::shared_ptr<TransportCore> self, Opcode opcode,
                                                std::span<const std::uint8_t> payload) {
  auto client = directClients::find(self.get());
  if (!client) co_return;
  switch (opcode) {
    case Opcode::text: {
      auto sending = client->sendText(std::string(payload.begin(), payload.end()));
      co_await std::move(sending);
      break;
    }
    case Opcode::binary: {
      auto sending = client->sendBinary(platform::Data(payload.begin(), payload.end()));
      co_await std::move(sending);
      break;
    }
    case Opcode::ping: {
      // The keep-alive loop of the client: runs until the client stops.
      auto pinging = client->ping(directPingInterval);
      co_await std::move(pinging);
      break;
    }
    default:
      // A pong goes nowhere in this mode.
      break;
  }
}

}  // namespace QORTransportServices::detail
