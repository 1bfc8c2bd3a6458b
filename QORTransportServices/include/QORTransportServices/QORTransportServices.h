// The transport module's client: one object per WebSocket connection over TCP or TLS.
//
//   auto client = QORTransportServices::make("wss://gateway.example/ws", PeerType::client,
//       HTTPHeaders{{"User-Agent", "..."}}, TLSConfiguration{}, std::nullopt, std::nullopt,
//       HTTPVersion{}, platform::LogLevel::debug, 7, delegate);
//   co_await client->connect();           // returns once the upgrade has completed
//   co_await client->sendText("hello");   // events arrive at the delegate
//   co_await client->disconnect();        // close handshake with 1000; reported to the delegate
//
// Each connection runs on an event loop of its own (an io_context on a thread of its own),
// made by connect and ended by disconnect or by the release of the client. The operations
// may be awaited from any executor; each resumes its caller on the caller's executor.
// Releasing a client without disconnecting closes its connection at once (without a close
// handshake and without telling the delegate).
//
// A client of the server peer type listens instead (connect returns once it has stopped
// listening): on the URL's host and port, over TLS when `serverConfiguration` names a
// certificate chain and key; it echoes every text and binary message to the connection it came
// from, and disconnect() closes every connection with going away (1001) and stops listening.
// connect(true) runs the client over the kit's network-level WebSocket client (Brisoll, direct-
// client mode): its events reach the delegate in order, and the sends go to that client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <platform/Logger.h>
#include <platform/NWParameters.h>

#include <Brisoll/BrisollReciever.h>

#include <QORTransportServices/HTTPTypes.h>
#include <QORTransportServices/QORTSRawErrors.h>
#include <QORTransportServices/TLSConfiguration.h>
#include <QORTransportServices/WebSocketDelegate.h>

namespace QORTransportServices {
class EventLoopGroup;
}

namespace QORTransportServices {

namespace detail {
class TransportCore;
}  // namespace detail

struct TransportTestAccess;

class QORTransportServices {
  struct Token {};

 public:
  // Never fails. `url` is parsed here: scheme as written ("ws" when none), host ("localhost"
  // when none), port (the URL's, else 443 for wss and https, 80 otherwise), path (as written,
  // a trailing "/" removed, "?" and the query appended when there is one). A URL that cannot
  // be parsed makes connect fail with invalidURL. `timeout` is the connection deadline in
  // seconds: TCP connect, TLS handshake and upgrade answer together. The log level defaults
  // to debug; the logger's label is "qor-transport-services". `serverConfiguration` belongs
  // to the listening side. `nwTCPOptions`: socket options of a client connection (TCP no-delay
  // is always on). With `group`, connections run on the group's loop (EventLoopGroup.h);
  // without, each on a loop of its own.
  static std::shared_ptr<QORTransportServices> make(std::string url, PeerType peerType,
                                                    std::optional<HTTPHeaders> headers,
                                                    std::optional<TLSConfiguration> tlsConfiguration,
                                                    std::optional<TLSConfiguration> serverConfiguration,
                                                    std::optional<platform::NWProtocolTCP::Options> nwTCPOptions,
                                                    std::optional<std::vector<HTTPCookie>> cookies,
                                                    std::optional<HTTPVersion> httpVersion,
                                                    std::optional<platform::LogLevel> logLevel,
                                                    std::int64_t timeout,
                                                    std::shared_ptr<WebSocketDelegate> webSocketDelegate,
                                                    std::shared_ptr<EventLoopGroup> group = nullptr);

  // Direct-client mode hands received frames to the delegate one at a time. While this many
  // frames, or this many payload bytes, wait for the delegate, the network-level client stops
  // reading (TCP then slows the peer); the frame it is reading when the bound is reached is
  // still queued, so at most one frame more waits.
  static constexpr std::size_t directQueueFrames = 256;
  static constexpr std::size_t directQueueBytes = 4 * 1024 * 1024;

  QORTransportServices(Token, std::shared_ptr<detail::TransportCore> core);
  ~QORTransportServices();
  QORTransportServices(const QORTransportServices&) = delete;
  QORTransportServices& operator=(const QORTransportServices&) = delete;

  // Connects, performs the upgrade and starts reading frames; completes when the upgrade has
  // completed (the delegate then hears connection(true) before any frame). Throws every
  // failure before that (refused or failed TCP connection, TLS failure, refused upgrade, the
  // deadline) without telling the delegate. Errors: invalidURL, invalidScheme, invalidRequest,
  // nilTLSConfig, trustRootsUnreadable, alreadyConnected, upgradeRefused, connectionTimedOut,
  // std::system_error.
  //
  // The server peer type listens on the URL's host and port (port 0: one the system chooses)
  // and completes once it has stopped listening; a failure to listen (the address in use, say,
  // or a certificate or key that cannot be read) is logged and thrown. Each accepted
  // connection reports connection(true) and its closure to the delegate.
  //
  // With `pure` (direct-client mode) it connects the network-level client to the URL, with the
  // headers (a later header of the same name replacing an earlier one) and the client's own
  // certificate verification. The delegate hears connection(true), every received frame in
  // arrival order, then connection(false), one event at a time; a failure to connect is
  // reported as connection(false), not thrown. A refused connect (alreadyConnected, say)
  // changes nothing: the client keeps its mode and its connection.
  asio::awaitable<void> connect(bool pure = false);

  // Closes with normal closure (1000): sends the close frame, waits a short while for the
  // peer's, closes the socket, reports the closure to the delegate, drops the connection and
  // ends the event loop. A connection that had already closed is only dropped. Throws
  // socketIsNil when there is no connection (never connected, or disconnected already).
  // The server peer type closes every connection with going away (1001), stops listening,
  // ends its loops and logs "Shutdown the server" and "closed server" (the delegate hears each
  // connection's closure with normal closure, 1000: see WebSocketDelegate.h); without a listening
  // side it does nothing. In direct-client mode the network-level client sends a close frame
  // with normal closure (1000) and ends its connection at once, without waiting for the
  // peer's; the delegate hears connection(false), not a closure. Nothing happens when there is
  // no network-level client.
  asio::awaitable<void> disconnect();

  // Each sends one final frame (masked; unmasked on the listening side). Throw socketIsNil
  // before the upgrade has completed and after a disconnect, connectionClosed once the
  // connection has closed, and std::system_error when writing fails. A ping or pong carries at
  // most 125 bytes (invalidControlFrame). In direct-client mode they go to the network-level
  // client (whose failure is thrown), or nowhere when it has gone: sendPing starts its
  // keep-alive loop (a ping every 10 seconds of platform::TimeSource, its data unused) and
  // returns when that client stops; sendPong sends nothing.
  asio::awaitable<void> sendText(std::string text);
  asio::awaitable<void> sendBinary(Bytes binary);
  asio::awaitable<void> sendPing(Bytes data);
  asio::awaitable<void> sendPong(Bytes data);

  // Public fields the module itself never writes; the reset at the end of a disconnect clears
  // receivedDisconnection.
  Bytes receviedPong() const;
  void setReceviedPong(Bytes value);
  std::optional<Brisoll::DisconnectResult> receivedDisconnection() const;
  void setReceivedDisconnection(std::optional<Brisoll::DisconnectResult> value);
  bool betterPath() const;
  void setBetterPath(bool value);
  bool viablePath() const;
  void setViablePath(bool value);

  std::shared_ptr<WebSocketDelegate> webSocketDelegate() const;
  void setWebSocketDelegate(std::shared_ptr<WebSocketDelegate> delegate);

  PeerType peerType() const noexcept;
  const std::string& scheme() const noexcept;
  const std::string& host() const noexcept;
  int port() const noexcept;
  const std::string& path() const noexcept;
  const std::string& query() const noexcept;
  std::int64_t timeout() const noexcept;
  platform::LogLevel logLevel() const noexcept;

 private:
  friend struct TransportTestAccess;
  std::shared_ptr<detail::TransportCore> core_;
};

}  // namespace QORTransportServices
