// Which local addresses ICE gathers candidates on. The ICE agent by itself takes every address
// of the host (loopback left out), IPv6 ones included; it is given a list of its own only when
// the configuration pins addresses or IPv6 is to be left out somewhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::gst {

struct HostAddress {
  std::string address;    // numeric, as inet_ntop writes it: "192.0.2.1", "fd00::2"
  bool wireless = false;  // its interface is a Wi-Fi one
};

// The addresses of the host's interfaces that are up, loopback left out, with whether each
// interface is a Wi-Fi one.
std::vector<HostAddress> hostAddresses();

// The addresses to give the ICE agent: `pinned` (RTCConfiguration::localAddresses) when there
// are some, else `host`; without the IPv6 ones when `ipv6` is false, and without the IPv6 ones
// of Wi-Fi interfaces when `ipv6OnWiFi` is false (a pinned address is on Wi-Fi when `host`
// names it so). Pinned texts that are not addresses are kept: the agent refuses them. None
// (nullopt) when nothing is pinned or left out: the agent then takes the host's addresses
// itself. An empty list means that no address is left.
std::optional<std::vector<std::string>> gatheredAddresses(const std::vector<std::string>& pinned,
                                                          const std::vector<HostAddress>& host, bool ipv6,
                                                          bool ipv6OnWiFi);

}  // namespace platform::gst
