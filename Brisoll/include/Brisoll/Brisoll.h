// A WebSocket client built directly on the network framework's connection (platform::
// NWConnection): one connection at a time, over TCP ("ws", "http") or TLS ("wss", "https"),
// with handshake headers; everything it learns reaches its receiver (BrisollReciever).
//
//   auto client = Brisoll::Brisoll::make(Brisoll::Brisoll::Headers{{"User-Agent", "..."}}, {}, {});
//   co_await client->connect("wss://gateway.example/ws", true, std::vector<std::string>{"gateway"});
//   // client->receiver(): connectionStatus true, then textReceived / binaryReceived ...
//   co_await client->sendText("hello");
//   co_await client->disconnect(platform::NWProtocolWebSocket::CloseCode::normalClosure);
//
// Every client runs on one serial executor shared by all clients ("TamoK"); the operations may
// be awaited from any executor and resume their caller there. Each operation holds the client
// from the moment it is called. Releasing a client ends its connection without telling anyone.
//
// The receiver hears, in this order: connectionStatus true, the messages in arrival order,
// then how the connection ended (disconnectionPacketReceived, when it carries a result) and
// connectionStatus false, after every message received before the end. A close frame from the
// peer publishes (no error, the code the peer sent) and ends the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <platform/Logger.h>
#include <platform/NWConnection.h>
#include <platform/URLRequest.h>

#include <Brisoll/BrisollReciever.h>
#include <TamoHelpers/ListenerConsumer.h>
#include <TamoHelpers/NWConnectionState.h>

namespace Brisoll {

class Brisoll : public std::enable_shared_from_this<Brisoll> {
  struct Token {};

 public:
  using Headers = std::map<std::string, std::string>;
  using CloseCode = platform::NWProtocolWebSocket::CloseCode;

  // Largest message accepted (all its fragments together); a larger one closes with 1009.
  static constexpr std::size_t maximumMessageSize = 16000000;

  static std::shared_ptr<Brisoll> make(std::optional<Headers> headers, std::optional<platform::URLRequest> urlRequest,
                                       std::optional<platform::HTTPCookie> cookies);
  Brisoll(Token, std::optional<Headers> headers, std::optional<platform::URLRequest> urlRequest,
          std::optional<platform::HTTPCookie> cookies);
  ~Brisoll();
  Brisoll(const Brisoll&) = delete;
  Brisoll& operator=(const Brisoll&) = delete;

  // Sent with the upgrade request: the request's header fields first, then these.
  std::optional<Headers> headers() const;
  void setHeaders(std::optional<Headers> headers);
  std::optional<platform::URLRequest> urlRequest() const;
  void setUrlRequest(std::optional<platform::URLRequest> request);
  // Kept; never sent.
  std::optional<platform::HTTPCookie> cookies() const;
  void setCookies(std::optional<platform::HTTPCookie> cookie);
  std::shared_ptr<BrisollReciever> receiver() const;
  void setReceiver(std::shared_ptr<BrisollReciever> receiver);

  // Opens a connection to `url`, ending the one before (if any). "ws" and "http" open TCP,
  // "wss" and "https" TLS (any case). With `trustAll`, TLS trusts exactly the named "der"
  // resources of the bundle (the system roots without names); otherwise the system roots.
  // The host name is always checked and TLS is 1.2 or later. Set-up (TCP, TLS, upgrade) must
  // complete within `timeout` (7 seconds when none). Completes once the set-up has succeeded
  // or failed; never throws: the outcome reaches the receiver (connectionStatus true, or a
  // disconnection result with the error and connectionStatus false).
  asio::awaitable<void> connect(std::string url, bool trustAll, std::optional<std::vector<std::string>> certificates,
                                std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  // Send one whole message; throw platform::NWError when it cannot be sent. Without a
  // connection they send nothing and succeed. A text that is not UTF-8 is not sent.
  asio::awaitable<void> sendText(std::string text);
  asio::awaitable<void> sendBinary(platform::Data data);

  // The keep-alive loop: a ping every `interval` seconds (on platform::TimeSource) until
  // disconnect(), a later ping() call (which takes over), or the cancellation of the awaiting
  // task. Throws platform::NWError when a ping cannot be sent, std::invalid_argument for an
  // interval that is not a positive number.
  asio::awaitable<void> ping(double interval);

  // Sends a close frame with `code`, normal closure (1000) included, and then publishes (no
  // error, `code`). With normal closure the connection then ends at once. With any other code
  // it stays until the peer's close frame arrives, which publishes a second result (no error,
  // the code the peer sent) and ends it: disconnect(4000) answered with 4000 publishes 4000
  // twice, the disconnect's first. Ends the keep-alive loop. Throws platform::NWError when the
  // close frame cannot be sent (the result is published all the same).
  asio::awaitable<void> disconnect(CloseCode code);

 private:
  struct Received;

  static asio::awaitable<void> connectOnQueue(std::shared_ptr<Brisoll> self, std::string url, bool trustAll,
                                              std::optional<std::vector<std::string>> certificates,
                                              std::optional<std::chrono::nanoseconds> timeout);
  static asio::awaitable<void> disconnectOnQueue(std::shared_ptr<Brisoll> self, CloseCode code);
  static asio::awaitable<void> onQueue(asio::awaitable<void> task);
  static asio::awaitable<void> nothing();
  static asio::awaitable<void> sendOnQueue(std::shared_ptr<Brisoll> self, std::optional<platform::Data> data,
                                           platform::NWConnection::ContentContext context);
  static asio::awaitable<void> pingLoop(std::shared_ptr<Brisoll> client, double interval);
  static asio::awaitable<void> receiveLoop(std::weak_ptr<Brisoll> weak,
                                           std::weak_ptr<platform::NWConnection> connection, std::uint64_t generation);
  // Handles the set-up states until the connection is ready or has ended; true when ready.
  asio::awaitable<bool> observeConnectionState(std::uint64_t generation,
                                               platform::Published<platform::NWConnection::State>::Stream& states);
  asio::awaitable<void> observePaths();
  template <class T>
  asio::awaitable<void> publish(platform::Published<T>& (BrisollReciever::*publisher)() noexcept, const T& value);
  template <class T>
  static asio::awaitable<void> write(std::shared_ptr<BrisollReciever> receiver,
                                     platform::Published<T>& (BrisollReciever::*publisher)() noexcept, const T* value);
  asio::awaitable<void> publishDisconnection(const std::optional<platform::NWError>& error, CloseCode code);
  asio::awaitable<void> setUpFailed(const platform::NWError& error);
  asio::awaitable<void> connectionEnded(const std::optional<platform::NWError>& failure);
  asio::awaitable<void> sendAsync(std::optional<platform::Data> data, platform::NWConnection::ContentContext context);
  asio::awaitable<void> sendPingFrame();
  asio::awaitable<void> consumeFrames();
  void installConnectionHandlers();
  bool isCurrent(std::uint64_t generation, const std::shared_ptr<platform::NWConnection>& connection) const;

  mutable std::mutex mutex_;
  std::optional<Headers> headers_;
  std::optional<platform::URLRequest> urlRequest_;
  std::optional<platform::HTTPCookie> cookies_;
  std::shared_ptr<BrisollReciever> receiver_ = std::make_shared<BrisollReciever>();

  // On the client's executor only.
  bool canRun_ = true;
  std::shared_ptr<platform::NWConnection> connection_;
  std::optional<platform::NWParameters> parameters_;
  std::optional<platform::NWEndpoint> endpoint_;
  std::uint64_t generation_ = 0;
  std::uint64_t pingGeneration_ = 0;
  platform::Logger logger_;
  std::shared_ptr<TamoHelpers::ListenerConsumer> consumer_ = std::make_shared<TamoHelpers::ListenerConsumer>();
  TamoHelpers::NWConnectionState connectionState_;
};

}  // namespace Brisoll
