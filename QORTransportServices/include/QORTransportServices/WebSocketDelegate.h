// What a transport client reports upward: the frame type, the close codes, the peer roles and
// the delegate interface that receives every event of a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace QORTransportServices {

using Bytes = std::vector<std::uint8_t>;

// The role a transport client plays: a client connects out; a server listens.
enum class PeerType : std::uint8_t { client, server };

std::string_view describe(PeerType type) noexcept;

// A WebSocket close code: one of the named codes or any other 16-bit number.
enum class WebSocketErrorCode : std::uint16_t {
  normalClosure = 1000,
  goingAway = 1001,
  protocolError = 1002,
  unacceptableData = 1003,
  noStatusReceived = 1005,
  abnormalClosure = 1006,
  dataInconsistentWithMessage = 1007,
  policyViolation = 1008,
  messageTooLarge = 1009,
  missingExtension = 1010,
  unexpectedServerError = 1011,
};

// The code's textual form: the case name for a named code, else the number.
std::string describe(WebSocketErrorCode code);

constexpr std::uint16_t rawValue(WebSocketErrorCode code) noexcept { return static_cast<std::uint16_t>(code); }

// One event of a connection: a received text, binary, ping or pong, or a change of the
// connection state (true when the connection is open, false when it has closed).
class SocketFrameType {
 public:
  enum class Kind : std::uint8_t { text, binary, ping, pong, connection };

  static SocketFrameType text(std::string value);
  static SocketFrameType binary(Bytes value);
  static SocketFrameType ping(Bytes value);
  static SocketFrameType pong(Bytes value);
  static SocketFrameType connection(bool open);

  Kind kind() const noexcept { return kind_; }
  // The payload of a text value (empty for the other cases).
  const std::string& string() const noexcept { return text_; }
  // The payload of a binary, ping or pong value (empty for the other cases).
  const Bytes& bytes() const noexcept { return bytes_; }
  // The state carried by a connection value (false for the other cases).
  bool isOpen() const noexcept { return open_; }

  // Equal when the case and its payload are equal.
  friend bool operator==(const SocketFrameType&, const SocketFrameType&) = default;

 private:
  SocketFrameType(Kind kind, std::string text, Bytes bytes, bool open)
      : kind_(kind), text_(std::move(text)), bytes_(std::move(bytes)), open_(open) {}

  Kind kind_;
  std::string text_;
  Bytes bytes_;
  bool open_;
};

std::string_view describe(SocketFrameType::Kind kind) noexcept;

// Receives the events of one transport client, which holds its delegate strongly.
//
// Every call the client makes comes from the connection's own event-loop thread, as a
// coroutine running on that loop's executor; the client awaits each call before it handles
// the next event. An implementation moves to its own executor first (for instance with
// platform::hop) and must never block the calling thread. It must not await the disconnect of
// the same client from inside one of these calls (the disconnect then goes on, but it cannot
// wait for the connection's thread to end, which is left to the client's release).
//
// What the client calls, and when:
// - socketReceived: connection(true) once the upgrade has completed, before any frame; then
//   each received text and binary message (whole, also when the peer fragmented it), ping
//   and pong (their payloads are not passed on: the client answers pings itself).
//   A failure thrown here closes the connection with code 1002 (protocol error).
// - socketClosedAbnormally: once, when the close handshake has ended: with status true, the
//   code the peer sent when the peer began the close (1005 when it sent none); when this side
//   began it, 1000 for a disconnect, also on the listening side, whose shutdown sends going
//   away (1001) but reports normal closure (1000), and the code sent (1002, 1007 or 1009) when
//   the peer broke the protocol or sent a message that is not valid UTF-8 or too large.
//   In direct-client mode no closure is reported: connection(false) ends the events.
// - socketClosedWithError: once, when an open connection ended without a close handshake
//   (the peer dropped the connection, or reading failed), right after connection(false):
//   status false, code 1006 and the error's text.
// After a closure has been reported, and after the client's disconnect has returned, no
// further call is started. A failure to connect is thrown by connect and reported to no one.
//
// sendText, sendBinary and sendPing are the delegate's own sending entry points (a wrapper
// forwards them to the client's send operations); the client never calls them.
class WebSocketDelegate {
 public:
  virtual ~WebSocketDelegate() = default;

  virtual asio::awaitable<void> sendText(std::string text) = 0;
  virtual asio::awaitable<void> sendBinary(Bytes binary) = 0;
  virtual asio::awaitable<void> sendPing(std::optional<Bytes> data) = 0;
  virtual asio::awaitable<void> socketReceived(SocketFrameType frame) = 0;
  // Should not fail; a failure is logged and goes no further.
  virtual asio::awaitable<void> socketClosedAbnormally(bool status, WebSocketErrorCode code, std::string reason) = 0;
  // Should not fail; a failure is logged and goes no further.
  virtual asio::awaitable<void> socketClosedWithError(bool status, WebSocketErrorCode code, std::string reason) = 0;
};

}  // namespace QORTransportServices
