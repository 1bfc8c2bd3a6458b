// Stand for the URL loading system's request and cookie, as far as the kit uses them: a
// request's header fields, and a cookie's name, value and the URLs it belongs to.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform {

struct URLRequest {
  std::string url;
  // In the order they were set.
  std::vector<std::pair<std::string, std::string>> allHTTPHeaderFields;
};

struct HTTPCookie {
  std::string name;
  std::string value;
  // The host it belongs to; a leading "." also matches the host's subdomains. Empty: the host
  // of the URL it is stored for.
  std::string domain;
  // Sent for this path and those below it.
  std::string path = "/";
  // Sent only over TLS ("https", "wss").
  bool secure = false;
  friend bool operator==(const HTTPCookie&, const HTTPCookie&) = default;
};

}  // namespace platform
