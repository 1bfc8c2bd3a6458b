// The opening handshake of a WebSocket client (RFC 6455): the request key, the accept value
// that answers it, and the checks of HTTP header text both sides of the handshake need.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace WebSocketCodec {

std::string base64Encode(std::span<const std::uint8_t> bytes);

// 16 random bytes, each uniform over 0 to 254, in Base64: 24 characters ending in "==".
std::string makeRequestKey();

// The "Sec-WebSocket-Accept" value that answers `key`.
std::string acceptValue(std::string_view key);

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// Without leading and trailing spaces and tabs.
std::string_view trimSpaces(std::string_view text) noexcept;

// RFC 7230 token characters only, at least one (a header name).
bool isHTTPToken(std::string_view text) noexcept;

// A header value may hold any byte but CR, LF, NUL and the other control characters (a
// horizontal tab excepted).
bool isSendableHeaderValue(std::string_view text) noexcept;

// Whether a comma-separated header value lists `token` (compared without regard to case).
bool listsToken(std::string_view value, std::string_view token) noexcept;

}  // namespace WebSocketCodec
