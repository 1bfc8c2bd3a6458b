// The gateway message transport as its owner, the protocol handler, sees it, and the delegate
// protocol through which the transport calls the handler back.
//
// The handler makes one transport and holds it strongly; the transport holds the handler only
// weakly, as its delegate, and calls it only while it is there. Everything here is read, written
// and called on KorvelTransportActor.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "protocol/Aed.h"
#include "protocol/Communication.h"
#include "protocol/Gateway.h"
#include "protocol/InboundMessage.h"

namespace KorveliOS {

class GatewayProtocolHandlerSessionDelegate;

// What the transport calls on the protocol handler.
class GatewayMessageTransportDelegate {
 public:
  virtual ~GatewayMessageTransportDelegate() = default;

  // The three inbound stages. For every received text frame (wrapped in "[" and "]" when it
  // neither begins with "[" nor ends with "]") and for the text rebuilt from every reassembled
  // multipart message, the transport awaits the three in this order with the same text. None of
  // them throws.
  virtual asio::awaitable<void> receivedGateway(std::string message) = 0;
  virtual asio::awaitable<void> receivedCommunication(std::string message) = 0;
  virtual asio::awaitable<void> receivedAed(std::string message) = 0;
  // What the transport calls with each such text, decoded once by the transport: the three
  // stages in order. The protocol handler reads the decoded records; this default hands the text
  // to each stage. A stage that throws does not keep the later ones from running, and the last
  // failure is thrown afterwards. `message` lives until the returned work has ended.
  virtual asio::awaitable<void> receivedText(InboundMessage& message) {
    std::exception_ptr failure;
    try {
      co_await receivedGateway(message.text());
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      co_await receivedCommunication(message.text());
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      co_await receivedAed(message.text());
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
  }

  // Awaited on every socket that opens (after a reconnection or a reopening too). Throws the
  // error of a failed "INITIALISE" send; the transport, without a log line of its own, then
  // counts the socket as ended, as if it had failed.
  virtual asio::awaitable<void> initialise() = 0;

  // The gateway URL has a scheme other than "ws", "http", "wss" and "https", or the
  // reconnection schedule is exhausted. Never throws. It may release the handler's reference to
  // the transport: a transport coroutine that awaits it keeps its own object alive.
  virtual asio::awaitable<void> transportFailed() = 0;

  // The session, which the transport tells of its reconnection attempts
  // (willRetryConnection) and of a socket reopened after one (didReestablishConnection).
  virtual std::weak_ptr<GatewayProtocolHandlerSessionDelegate> sessionDelegate() const = 0;
};

// The transport's operations that the protocol handler uses. The kit's transport over a
// WebSocket is GatewayMessageTransportImpl (connection/GatewayMessageTransportImpl.h); tests put
// fakes in its place.
class GatewayMessageTransport {
 public:
  // Whether an inbound call's answer is on its way: set to isAnswering by the handler when it
  // keeps an answer and for an inbound offer, to none after a sent answer and to isEnding at every
  // hang-up; the transport resets it to none at each reconnection attempt. The handler reads it
  // after a sent "CAPABILITIES".
  enum class InboundAnswerState : std::uint8_t { isAnswering, isEnding, none };

  GatewayMessageTransport() = default;
  GatewayMessageTransport(const GatewayMessageTransport&) = delete;
  GatewayMessageTransport& operator=(const GatewayMessageTransport&) = delete;
  virtual ~GatewayMessageTransport() = default;

  // Encodes the record as one compact JSON object and sends it as one text frame, or as a run of
  // "MULTIPART" records when the text is longer than 700 characters. Throws, in this order of
  // tests: ZIVClientError(nilWebSocket) without a socket, ZIVClientError(notConnectedToSocket)
  // when the socket is not connected, the encoder's error when the record cannot be encoded,
  // ZIVClientError(nilMessageToSend) when the encoded bytes give no text; then a failed write:
  // ZIVClientError(notConnectedToSocket) when the connection has closed or failed meanwhile, the
  // write's own error otherwise.
  virtual asio::awaitable<void> sendMessage(Gateway message) = 0;
  virtual asio::awaitable<void> sendMessage(Communication message) = 0;
  virtual asio::awaitable<void> sendMessage(Aed message) = 0;

  // Opens the socket to `url`, sending stored cookies when `withCookies`; records the flag as
  // useCookies(). While the network has not been reported reachable it only stores the request
  // and returns. Throws ZIVClientError(nilTransportURL) for a text that is not a URL, and the
  // opening's own error.
  virtual asio::awaitable<void> open(std::string url, bool withCookies) = 0;

  // Logs "***WEBSOCKET*** CLOSE" and closes the socket, which stays referenced. Never throws.
  virtual asio::awaitable<void> close() = 0;

  // Drops the socket, the stored request, the user-agent header and any pending multipart text;
  // the transport itself stays usable. Never throws.
  virtual void reset() = 0;

  // Keeps one received "MULTIPART" part. With the last missing part of a message (parts 1 to
  // "finalMultipartID", in any order) it joins the contents and awaits the three inbound stages
  // on the joined text before returning. Never throws.
  virtual asio::awaitable<void> receivedMultipart(Gateway part) = 0;

  // The application's report of network reachability (the session passes it on): the socket
  // opens only while the network is reachable, and a change to true opens the kept request.
  // Never throws. A transport without a network of its own (a test's) ignores it.
  virtual asio::awaitable<void> setNetworkReachable(bool /*reachable*/) { co_return; }
  // Whether sockets opened from now on accept any server certificate (with a warning logged on
  // each connection). Safe from any thread. A transport without certificates ignores it.
  virtual void acceptAnyCertificate(bool /*accept*/) {}

  InboundAnswerState inboundAnswerState() const noexcept { return inboundAnswerState_; }
  void setInboundAnswerState(InboundAnswerState state) noexcept { inboundAnswerState_ = state; }

  // The cookie flag of the last open(); false for a new transport.
  bool useCookies() const noexcept { return useCookies_; }

  // The protocol handler, held weakly; none for a new transport.
  std::weak_ptr<GatewayMessageTransportDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<GatewayMessageTransportDelegate> delegate) { delegate_ = std::move(delegate); }

 protected:
  void setUseCookies(bool useCookies) noexcept { useCookies_ = useCookies; }

 private:
  InboundAnswerState inboundAnswerState_ = InboundAnswerState::none;
  bool useCookies_ = false;
  std::weak_ptr<GatewayMessageTransportDelegate> delegate_;
};

// The case name, e.g. "isAnswering".
constexpr std::string_view describe(GatewayMessageTransport::InboundAnswerState state) noexcept {
  switch (state) {
    case GatewayMessageTransport::InboundAnswerState::isAnswering: return "isAnswering";
    case GatewayMessageTransport::InboundAnswerState::isEnding: return "isEnding";
    case GatewayMessageTransport::InboundAnswerState::none: return "none";
  }
  return "unknown";
}

}  // namespace KorveliOS
