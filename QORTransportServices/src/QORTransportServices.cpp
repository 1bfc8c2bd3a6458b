/*
 * Public face of the transport: QORTransportServices holds a shared detail::TransportCore and
 * forwards every call to it. make builds the core from the connection settings, attaches the
 * optional event loop group and wraps the core. connect, disconnect and the send methods return
 * coroutines that take their own shared reference to the core, so work already started keeps the
 * core alive after the wrapper is gone; the wrapper's destructor only calls abandon on the core.
 * The TransportTestAccess functions at the end read internal counters and state of the core.
 */
#include <QORTransportServices/QORTransportServices.h>

#include "TransportCore.h"
#include "TransportTestAccess.h"

namespace QORTransportServices {

std::shared_ptr<QORTransportServices> QORTransportServices::make(
    std::string url, PeerType peerType, std::optional<HTTPHeaders> headers,
    std::optional<TLSConfiguration> tlsConfiguration, std::optional<TLSConfiguration> serverConfiguration,
    std::optional<platform::NWProtocolTCP::Options> nwTCPOptions, std::optional<std::vector<HTTPCookie>> cookies,
    std::optional<HTTPVersion> httpVersion, std::optional<platform::LogLevel> logLevel, std::int64_t timeout,
    std::shared_ptr<WebSocketDelegate> webSocketDelegate, std::shared_ptr<EventLoopGroup> group) {
  auto core = std::make_shared<detail::TransportCore>(
      std::move(url), peerType, std::move(headers), std::move(tlsConfiguration), std::move(serverConfiguration),
      std::move(nwTCPOptions), std::move(cookies), std::move(httpVersion), logLevel, timeout,
      std::move(webSocketDelegate));
  // The group is set after construction, before the core is shared. connect reads it to take a
  // loop through group->next(). A null group makes connect create its own loop named
  // qor-transport.
  core->group = std::move(group);
  return std::make_shared<QORTransportServices>(Token{}, std::move(core));
}

QORTransportServices::QORTransportServices(Token, std::shared_ptr<detail::TransportCore> core)
    : core_(std::move(core)) {}

// Destroying the wrapper does not end coroutines already running, because they hold their own
// references to the core. The core is only told through abandon, and connect checks the abandoned
// flag under its mutex.
QORTransportServices::~QORTransportServices() { core_->abandon(); }

// pure selects the direct path through connectDirect instead of the event-loop WebSocket client or
// the listening server.
asio::awaitable<void> QORTransportServices::connect(bool pure) { return detail::TransportCore::connect(core_, pure); }

asio::awaitable<void> QORTransportServices::disconnect() { return detail::TransportCore::disconnect(core_); }

namespace {

// The operation's own reference to the core, taken when the operation is called, and its payload.
template <class Payload>
asio::awaitable<void> sendOwned(std::shared_ptr<detail::TransportCore> core, detail::Opcode opcode, Payload payload) {
  // The payload is framed straight from its own bytes; it lives in this frame until the send ends.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  co_await detail::TransportCore::send(std::move(core), opcode, bytes);
}

}  // namespace

asio::awaitable<void> QORTransportServices::sendText(std::string text) {
  // The text is taken by value and moved into sendOwned, so the returned awaitable owns it.
  // Nothing is sent until that awaitable is co_awaited.
  return sendOwned(core_, detail::Opcode::text, std::move(text));
}

asio::awaitable<void> QORTransportServices::sendBinary(Bytes binary) {
  return sendOwned(core_, detail::Opcode::binary, std::move(binary));
}

// TransportCore::send refuses ping and pong payloads over maxControlPayload with
// invalidControlFrame. The direct path is not checked, because it returns before that test.
asio::awaitable<void> QORTransportServices::sendPing(Bytes data) {
  return sendOwned(core_, detail::Opcode::ping, std::move(data));
}

asio::awaitable<void> QORTransportServices::sendPong(Bytes data) {
  return sendOwned(core_, detail::Opcode::pong, std::move(data));
}

// These getters and setters read and store the core's pong, disconnection and path state; the
// wrapper keeps no copy of its own.
Bytes QORTransportServices::receviedPong() const { return core_->receviedPong(); }
void QORTransportServices::setReceviedPong(Bytes value) { core_->setReceviedPong(std::move(value)); }
std::optional<Brisoll::DisconnectResult> QORTransportServices::receivedDisconnection() const {
  return core_->receivedDisconnection();
}
void QORTransportServices::setReceivedDisconnection(std::optional<Brisoll::DisconnectResult> value) {
  core_->setReceivedDisconnection(std::move(value));
}
bool QORTransportServices::betterPath() const { return core_->betterPath(); }
void QORTransportServices::setBetterPath(bool value) { core_->setBetterPath(value); }
bool QORTransportServices::viablePath() const { return core_->viablePath(); }
void QORTransportServices::setViablePath(bool value) { core_->setViablePath(value); }

std::shared_ptr<WebSocketDelegate> QORTransportServices::webSocketDelegate() const { return core_->delegate(); }

void QORTransportServices::setWebSocketDelegate(std::shared_ptr<WebSocketDelegate> delegate) {
  core_->setDelegate(std::move(delegate));
}

// The accessors below read the core's fields directly without taking its mutex. The references
// they return point into the core and stay valid while any owner keeps the core alive.
PeerType QORTransportServices::peerType() const noexcept { return core_->peerType; }
const std::string& QORTransportServices::scheme() const noexcept { return core_->scheme; }
const std::string& QORTransportServices::host() const noexcept { return core_->host; }
int QORTransportServices::port() const noexcept { return core_->port; }
const std::string& QORTransportServices::path() const noexcept { return core_->path; }
const std::string& QORTransportServices::query() const noexcept { return core_->query; }
std::int64_t QORTransportServices::timeout() const noexcept { return core_->timeout; }
platform::LogLevel QORTransportServices::logLevel() const noexcept { return core_->logger.logLevel(); }

// inboundPeak is atomic, so load reads it without locking.
std::size_t TransportTestAccess::inboundPeak(const QORTransportServices& client) {
  return client.core_->inboundPeak.load();
}

std::size_t TransportTestAccess::liveLoopThreads() { return detail::EventLoop::liveThreads(); }

std::uint16_t TransportTestAccess::listeningPort(const QORTransportServices& server) {
  return server.core_->listeningPort();
}

std::size_t TransportTestAccess::listeningConnections(const QORTransportServices& server) {
  return server.core_->listeningConnections();
}

// Looks the core up by its raw address in detail::directClients. A null result means no direct
// client is registered for it.
bool TransportTestAccess::hasDirectClient(const QORTransportServices& client) {
  return detail::directClients::find(client.core_.get()) != nullptr;
}

// Both direct-queue peaks report 0 when the core has no receiver.
std::size_t TransportTestAccess::directQueuePeakFrames(const QORTransportServices& client) {
  const auto receiver = client.core_->receiver();
  return receiver ? receiver->mostQueuedFrames() : 0;
}

std::size_t TransportTestAccess::directQueuePeakBytes(const QORTransportServices& client) {
  const auto receiver = client.core_->receiver();
  return receiver ? receiver->mostQueuedBytes() : 0;
}

bool TransportTestAccess::hasReceiver(const QORTransportServices& client) { return client.core_->receiver() != nullptr; }

std::size_t TransportTestAccess::liveCores() { return detail::TransportCore::liveCores(); }

}  // namespace QORTransportServices
