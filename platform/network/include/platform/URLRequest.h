// Stand for the URL loading system's request and cookie, as far as a WebSocket client uses
// them: a request's header fields, and a cookie's name and value.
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
};

}  // namespace platform
