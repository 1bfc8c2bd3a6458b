// The digest that stands in log lines for an ICE server's credential.
#pragma once

#include <string>
#include <string_view>

namespace KorveliOS {

// SHA-256 of the UTF-8 bytes of `text` as 64 lower-case hexadecimal characters.
std::string sha256HexDigest(std::string_view text);

}  // namespace KorveliOS
