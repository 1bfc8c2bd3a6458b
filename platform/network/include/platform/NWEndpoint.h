// Stands for the network framework's URL endpoint: the scheme, host, port and request target
// of a WebSocket URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct NWEndpoint {
  std::string scheme;  // lower case
  std::string host;    // without brackets for an IPv6 address
  std::uint16_t port = 0;
  std::string target;  // path and query; "/" at least

  // A URL with a scheme and a host ("wss://host:port/path?query"); none for anything else. The
  // port defaults to 443 for "wss" and "https", 80 otherwise. Text with spaces or control
  // characters is no URL.
  static std::optional<NWEndpoint> url(std::string_view text);

  // "host" or "host:port" (brackets around an IPv6 address), as the Host header carries it.
  std::string hostHeader() const;
};

}  // namespace platform
