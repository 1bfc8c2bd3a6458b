// The parts of a transport client's URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QORTransportServices::detail {

struct TransportURL {
  bool valid = false;                 // false: the string cannot be parsed as a URL
  std::optional<std::string> scheme;  // as written
  std::string host;                   // as written; an IPv6 literal without its brackets
  std::optional<std::uint16_t> port;
  std::string path;                   // as written (percent escapes kept)
  std::optional<std::string> query;   // without the "?"
};

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]" (and forms without an
// authority). Never throws; an unusable string gives valid == false.
TransportURL parseTransportURL(std::string_view text);

// "wss" and "https", compared without regard to case.
bool isSecureScheme(std::string_view scheme) noexcept;
// "ws", "wss", "http" and "https", compared without regard to case.
bool isKnownScheme(std::string_view scheme) noexcept;

bool isIPv6Literal(std::string_view host) noexcept;

}  // namespace QORTransportServices::detail
