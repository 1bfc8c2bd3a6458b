// The connection layer's two small error enumerations. No operation of the kit throws them; their
// texts appear in log lines (the protocol handler writes serializationError followed by a
// caughtError when leaving or deleting a topic fails).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <KorveliOS/RawValue.h>
#include <platform/Error.h>

namespace KorveliOS {

enum class WebSocketRawError : std::uint8_t {
  sendingMessageIsNil,
  invalidWebSocketScheme,
  serializationError,
  decodingError,
  returnedResponseIsNil,
};

// The case name, which is what a log line shows.
constexpr std::string_view describe(WebSocketRawError error) noexcept {
  switch (error) {
    case WebSocketRawError::sendingMessageIsNil: return "sendingMessageIsNil";
    case WebSocketRawError::invalidWebSocketScheme: return "invalidWebSocketScheme";
    case WebSocketRawError::serializationError: return "serializationError";
    case WebSocketRawError::decodingError: return "decodingError";
    case WebSocketRawError::returnedResponseIsNil: return "returnedResponseIsNil";
  }
  return "unknown";
}

// The fixed message, which is also the raw value: fromRawValue<WebSocketRawError>(text) maps it back.
constexpr std::string_view errorMessage(WebSocketRawError error) noexcept {
  switch (error) {
    case WebSocketRawError::sendingMessageIsNil: return "Sorry, but you are trying to send a nil string to the WebSocket";
    case WebSocketRawError::invalidWebSocketScheme: return "Your WebSocket scheme is invalid";
    case WebSocketRawError::serializationError: return "There was an error serializing message data- Error:";
    case WebSocketRawError::decodingError: return "There was an error decoding message data- Error:";
    case WebSocketRawError::returnedResponseIsNil: return "The response returned from the WebSocket is Nil";
  }
  return "unknown";
}
constexpr std::string_view rawValue(WebSocketRawError error) noexcept { return errorMessage(error); }

template <>
struct EnumCases<WebSocketRawError> {
  static constexpr std::array values{
      WebSocketRawError::sendingMessageIsNil,   WebSocketRawError::invalidWebSocketScheme,
      WebSocketRawError::serializationError,    WebSocketRawError::decodingError,
      WebSocketRawError::returnedResponseIsNil,
  };
};

using WebSocketRawErrorException = platform::CodedError<WebSocketRawError>;

// One case, caughtError, carrying a text; written into a log line as caughtError("<text>").
class WebSocketError : public platform::DescribedError {
 public:
  static WebSocketError caughtError(std::string text) { return WebSocketError(std::move(text)); }

  const std::string& text() const noexcept { return text_; }
  std::string description() const override { return "caughtError(\"" + text_ + "\")"; }

 private:
  explicit WebSocketError(std::string text) : DescribedError("caughtError"), text_(std::move(text)) {}
  std::string text_;
};

}  // namespace KorveliOS
