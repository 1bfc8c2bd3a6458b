// The HTTP side of a connection: the upgrade request as it goes on the wire and the parser of
// the server's answer (client side); the parser of a client's request and the 101 answer
// (listening side).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <QORTransportServices/HTTPTypes.h>
#include <WebSocketCodec/Handshake.h>

namespace QORTransportServices::detail {

template <class Owner, class Parser>
struct HeaderCallbacks;

using WebSocketCodec::acceptValue;
using WebSocketCodec::base64Encode;
using WebSocketCodec::makeRequestKey;

// "/" + path unless the path already begins with "/" (so an empty path asks for "/").
std::string requestTarget(std::string_view path);

// The upgrade request: request line; the configured headers in their order;
// "Content-Type: text/plain; charset=utf-8"; "Host" with the host alone; one header per
// cookie; "Connection: upgrade", "Upgrade: websocket", "Sec-WebSocket-Key",
// "Sec-WebSocket-Version: 13"; an empty line. Throws invalidRequest when the target holds a
// space or a control character, a header or cookie name is not an HTTP token, or a value
// holds CR, LF, NUL or another control character.
std::string buildUpgradeRequest(std::string_view host, std::string_view path, const HTTPHeaders& headers,
                                const std::vector<HTTPCookie>& cookies, HTTPVersion version,
                                std::string_view key);

struct HTTPResponseHead {
  std::uint16_t major = 1;
  std::uint16_t minor = 1;
  unsigned status = 0;
  std::string reason;
  HTTPHeaders headers;

  // "HTTP/1.1 101 Switching Protocols"
  std::string statusLine() const;
  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Why an answer does not complete the upgrade for `key`; nothing when it does.
std::optional<std::string> upgradeAnswerProblem(const HTTPResponseHead& head, std::string_view key);

// What the parsers of an HTTP head share: llhttp run over the bytes, a head of at most 16 KiB,
// the header pieces as they are collected, and the state.
class HTTPHeadParser {
 public:
  enum class State { needMore, upgraded, complete, failed };

  static constexpr std::size_t maxHeadSize = 16 * 1024;

  State state() const noexcept { return state_; }
  bool headComplete() const noexcept { return headComplete_; }
  const std::string& error() const noexcept { return error_; }

 protected:
  HTTPHeadParser() = default;
  ~HTTPHeadParser() = default;

  // Runs `parser` (an llhttp parser) over `bytes`; returns how many it used. `what` names the
  // message in the error texts ("answer", "request").
  std::size_t run(void* parser, std::span<const std::uint8_t> bytes, const char* what);

  State state_ = State::needMore;
  bool headComplete_ = false;
  std::size_t headBytes_ = 0;
  std::string field_;
  std::string value_;
  bool inValue_ = false;
  std::string error_;

  template <class, class>
  friend struct HeaderCallbacks;
};

// Parses the server's answer to the upgrade request. For a 101 answer it stops at the end
// of the head, so that the bytes behind it (WebSocket frames) are left to the caller; any
// other answer is read to its end. The head is limited to 16 KiB and the body kept for the
// log to 64 KiB.
class UpgradeAnswerParser : public HTTPHeadParser {
 public:
  static constexpr std::size_t maxKeptBody = 64 * 1024;

  UpgradeAnswerParser();
  ~UpgradeAnswerParser();
  UpgradeAnswerParser(const UpgradeAnswerParser&) = delete;
  UpgradeAnswerParser& operator=(const UpgradeAnswerParser&) = delete;

  // Parses what it can of `bytes`; returns how many it used. After `upgraded` the rest
  // belongs to the WebSocket connection.
  std::size_t feed(std::span<const std::uint8_t> bytes);
  // The server closed the connection.
  void finish();

  const HTTPResponseHead& head() const noexcept { return head_; }
  // Body parts as they arrived (at most maxKeptBody bytes in all).
  const std::vector<std::string>& bodyParts() const noexcept { return bodyParts_; }

 private:
  struct Parser;
  friend struct Parser;

  std::unique_ptr<Parser> parser_;
  std::size_t keptBody_ = 0;
  HTTPResponseHead head_;
  std::vector<std::string> bodyParts_;

  HTTPHeaders& headerList() noexcept { return head_.headers; }
  template <class, class>
  friend struct HeaderCallbacks;
};

// The request head of a client's upgrade request, as the listening side reads it.
struct HTTPRequestHead {
  std::string method;
  std::string target;
  std::uint16_t major = 1;
  std::uint16_t minor = 1;
  HTTPHeaders headers;

  // "GET /chat HTTP/1.1"
  std::string requestLine() const;
  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The request line and every header, for a log: cookie and authorisation values replaced
  // by a mark, control characters escaped.
  std::string describeForLog() const;
};

// Why a request cannot be upgraded (RFC 6455 section 4.2.1); nothing when it can.
std::optional<std::string> upgradeRequestProblem(const HTTPRequestHead& head);

// The 101 answer that accepts a request carrying `key`.
std::string switchingProtocolsAnswer(std::string_view key);

// Parses a client's upgrade request up to the end of its head, so that the bytes behind it
// (WebSocket frames) are left to the caller. The head is limited to 16 KiB; a request with a
// body, or one that does not ask for an upgrade, is complete at its end and cannot be upgraded.
class UpgradeRequestParser : public HTTPHeadParser {
 public:
  UpgradeRequestParser();
  ~UpgradeRequestParser();
  UpgradeRequestParser(const UpgradeRequestParser&) = delete;
  UpgradeRequestParser& operator=(const UpgradeRequestParser&) = delete;

  // Parses what it can of `bytes`; returns how many it used.
  std::size_t feed(std::span<const std::uint8_t> bytes);

  const HTTPRequestHead& head() const noexcept { return head_; }

 private:
  struct Parser;
  friend struct Parser;

  std::unique_ptr<Parser> parser_;
  HTTPRequestHead head_;

  HTTPHeaders& headerList() noexcept { return head_.headers; }
  template <class, class>
  friend struct HeaderCallbacks;
};

}  // namespace QORTransportServices::detail
