// The WebSocket wrapper: one per opening of the gateway connection. It makes the transport
// module's client with the kit's TLS settings and headers, sends through it, and turns the
// client's events into the events of its own delegate (the gateway message transport) and into
// the process-wide notification "isWebSocketActive".
//
// The client holds the wrapper strongly as its delegate and the wrapper holds the client, so the
// two keep each other alive until releaseClient(). Every operation runs on KorvelTransportActor:
// the client's calls, which come from the connection's own thread, move there first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <platform/Logger.h>

#include <QORTransportServices/QORTransportServices.h>

namespace KorveliOS {

class WebSocketWrapper;

// Posted on platform::NotificationCenter::defaultCenter() after every connection event the
// wrapper reports, with the single Boolean "connectionStatus" in its values.
inline constexpr std::string_view webSocketActiveNotification = "isWebSocketActive";
inline constexpr std::string_view connectionStatusKey = "connectionStatus";

// What the wrapper reports. Every event names the wrapper, so that the receiver can ignore a
// wrapper that is no longer its current one. All on KorvelTransportActor.
class WebSocketWrapperDelegate {
 public:
  virtual ~WebSocketWrapperDelegate() = default;

  // One received text frame. Awaited before the next event of the connection.
  virtual asio::awaitable<void> webSocket(std::shared_ptr<WebSocketWrapper> wrapper, std::string message) = 0;
  // A reported connection state: the first of the wrapper (open or closed), then every closed one.
  virtual asio::awaitable<void> websocketDidOpen(std::shared_ptr<WebSocketWrapper> wrapper, bool opened) = 0;
  // The close handshake has ended, with the peer's code (or this side's, for a close it began).
  virtual asio::awaitable<void> webSocketClosedAbnormally(std::shared_ptr<WebSocketWrapper> wrapper,
                                                          QORTransportServices::WebSocketErrorCode code,
                                                          std::string reason, bool status) = 0;
  // The connection failed without a close handshake.
  virtual asio::awaitable<void> webSocketClosedWithError(std::shared_ptr<WebSocketWrapper> wrapper,
                                                         QORTransportServices::WebSocketErrorCode code,
                                                         std::string reason, bool status) = 0;
};

class WebSocketWrapper final : public QORTransportServices::WebSocketDelegate,
                               public std::enable_shared_from_this<WebSocketWrapper> {
  struct Token {};

 public:
  // Where the client stands: made, connecting, connected (the upgrade completed; the connection
  // may have ended since), failed to connect, or disconnected by closeSocket().
  enum class ClientState : std::uint8_t { idle, connecting, connected, failed, closed };

  // A wrapper with a client for `url` that is made but not connected: TLS 1.2 or later; with a
  // non-empty `certificatePath`, that PEM file as the only trust roots; with
  // `acceptAnyCertificate`, no certificate verification at all (the client then logs a warning
  // on every connection). `timeout` is the connection deadline in seconds; `headers` go into the
  // upgrade request. With `useCookies`, the cookies that platform::HTTPCookieStorage::shared()
  // keeps for the URL ("wss" asked for as "https") go into the upgrade request, one header each,
  // and nothing is written into the storage; without, the storage is not touched. Never fails.
  static std::shared_ptr<WebSocketWrapper> make(std::string url, std::int64_t timeout,
                                                QORTransportServices::HTTPHeaders headers,
                                                std::optional<std::string> certificatePath, bool acceptAnyCertificate,
                                                bool useCookies = false);

  explicit WebSocketWrapper(Token);
  WebSocketWrapper(const WebSocketWrapper&) = delete;
  WebSocketWrapper& operator=(const WebSocketWrapper&) = delete;

  // --- State, read on KorvelTransportActor.
  // True from the first connection event on (open or closed).
  bool registered() const noexcept { return registered_; }
  // The last connection state: true while the connection is open.
  bool connectionStatus() const noexcept { return connectionStatus_; }
  ClientState clientState() const noexcept { return clientState_; }
  // This side asked the connection to close (closeSocket()).
  bool closedByClient() const noexcept { return closedByClient_; }
  // detach() was called: nothing is reported or posted any more.
  bool detached() const noexcept { return detached_; }
  std::weak_ptr<WebSocketWrapperDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<WebSocketWrapperDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::optional<QORTransportServices::TLSConfiguration>& config() const noexcept { return config_; }
  std::shared_ptr<QORTransportServices::QORTransportServices> qorts() const { return qorts_; }
  const std::optional<QORTransportServices::HTTPHeaders>& headers() const noexcept { return headers_; }

  // --- Operations, on KorvelTransportActor.
  // Connects the client; returns once the upgrade has completed. A failure is thrown; the wrapper
  // then counts as closed: its connection state false is reported (unless detached).
  asio::awaitable<void> connect();
  // Asks the client to close the connection (close code 1000) and waits for the closure; a
  // connection that has already ended is only dropped, and a connect under way fails. Nothing
  // happens without a client, or when it never connected or was closed already. Never throws: a
  // failure is logged at critical level.
  asio::awaitable<void> closeSocket();
  // From now on no event of this wrapper reaches its delegate and no notification is posted.
  void detach() noexcept;
  // Lets the client go: clears config(), qorts() and headers(). A client still connected is
  // closed at once, without a close handshake.
  void releaseClient();

  // --- QORTransportServices::WebSocketDelegate: the sends throw
  // ZIVClientError(notConnectedToSocket) when there is no client or its connection has closed
  // or failed, and the write's own error otherwise. sendPing without data does nothing.
  asio::awaitable<void> sendText(std::string text) override;
  asio::awaitable<void> sendBinary(QORTransportServices::Bytes binary) override;
  asio::awaitable<void> sendPing(std::optional<QORTransportServices::Bytes> data) override;
  asio::awaitable<void> socketReceived(QORTransportServices::SocketFrameType frame) override;
  asio::awaitable<void> socketClosedAbnormally(bool status, QORTransportServices::WebSocketErrorCode code,
                                               std::string reason) override;
  asio::awaitable<void> socketClosedWithError(bool status, QORTransportServices::WebSocketErrorCode code,
                                              std::string reason) override;

  // Handles one event of the client: a text goes to the delegate (whose failure is passed on);
  // a connection state is recorded and reported; binary frames, pings and pongs change nothing.
  asio::awaitable<void> drainDeque(QORTransportServices::SocketFrameType frame);

 private:
  enum class ClosureKind { abnormal, withError };
  // Records the closed state on the transport actor, then reports the closure to the delegate
  // by the callback that matches `kind`.
  asio::awaitable<void> socketClosed(ClosureKind kind, bool status, QORTransportServices::WebSocketErrorCode code,
                                     std::string reason);
  // Records connection state `open` and reports it when it is the wrapper's first, or a closed one.
  asio::awaitable<void> connectionChanged(bool open);
  // Recording a closed state that the client did not report itself (a close handshake or a
  // failed connect).
  asio::awaitable<void> markClosed();
  void postStatus(bool open) const;
  // Awaits one write of the client and maps its failure as the sends throw it.
  asio::awaitable<void> sending(asio::awaitable<void> write);

  bool registered_ = false;
  bool connectionStatus_ = false;
  bool closedByClient_ = false;
  bool detached_ = false;
  ClientState clientState_ = ClientState::idle;
  std::weak_ptr<WebSocketWrapperDelegate> delegate_;
  std::optional<QORTransportServices::TLSConfiguration> config_;
  platform::Logger logger_;
  std::shared_ptr<QORTransportServices::QORTransportServices> qorts_;
  std::optional<QORTransportServices::HTTPHeaders> headers_;
};

}  // namespace KorveliOS
