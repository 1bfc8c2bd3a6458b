// Which texts the gateway connection accepts as its URL.
#pragma once

#include <string_view>

namespace KorveliOS {

// Whether `text` is, as a whole, a URI under RFC 3986 with a scheme and a non-empty host
// ("scheme://host..."), in ASCII: an empty text, one with a space or another character that
// RFC 3986 does not allow, a malformed percent escape, or a text without "//" and a host after
// the scheme is not. Which schemes the connection can use is tested when it opens.
bool isGatewayURL(std::string_view text) noexcept;

}  // namespace KorveliOS
