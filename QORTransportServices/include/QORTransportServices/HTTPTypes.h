// The HTTP values a transport client puts into its upgrade request.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace QORTransportServices {

// Header names and values in the order they are sent.
using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// A cookie goes out as one header named after the cookie, carrying its value.
struct HTTPCookie {
  std::string name;
  std::string value;
  friend bool operator==(const HTTPCookie&, const HTTPCookie&) = default;
};

struct HTTPVersion {
  std::uint16_t major = 1;
  std::uint16_t minor = 1;
  friend bool operator==(const HTTPVersion&, const HTTPVersion&) = default;
};

}  // namespace QORTransportServices
