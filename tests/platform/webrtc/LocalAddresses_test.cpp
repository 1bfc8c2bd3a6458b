#include "LocalAddresses.h"

#include <gtest/gtest.h>

namespace {

using platform::gst::gatheredAddresses;
using platform::gst::HostAddress;

TEST(LocalAddresses, IPv6IsLeftOutEverywhereOrOnWiFiInterfacesOnly) {
  // A wired interface and a Wi-Fi one, each with an IPv4 and an IPv6 address.
  const std::vector<HostAddress> host{
      {"192.0.2.1", false}, {"2001:db8::1", false}, {"198.51.100.1", true}, {"2001:db8::2", true}};
  using Addresses = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    std::vector<std::string> pinned;
    bool ipv6;
    bool ipv6OnWiFi;
    Addresses expected;
  };
  const Case cases[] = {
      {"all allowed: the agent takes the host's addresses itself", {}, true, true, std::nullopt},
      {"no IPv6", {}, false, true, Addresses{{"192.0.2.1", "198.51.100.1"}}},
      {"no IPv6 on Wi-Fi", {}, true, false, Addresses{{"192.0.2.1", "2001:db8::1", "198.51.100.1"}}},
      {"pinned, all allowed", {"2001:db8::2", "::1"}, true, true, Addresses{{"2001:db8::2", "::1"}}},
      // A pinned address is matched in any of its written forms.
      {"pinned, no IPv6 on Wi-Fi", {"2001:DB8:0::2", "2001:db8::1", "::1"}, true, false,
       Addresses{{"2001:db8::1", "::1"}}},
      {"pinned, no IPv6", {"2001:db8::1", "127.0.0.1", "not an address"}, false, true,
       Addresses{{"127.0.0.1", "not an address"}}},
      {"pinned IPv6 only, no IPv6: nothing left", {"::1"}, false, true, Addresses{std::vector<std::string>{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(gatheredAddresses(c.pinned, host, c.ipv6, c.ipv6OnWiFi), c.expected) << c.what;
}

}  // namespace
