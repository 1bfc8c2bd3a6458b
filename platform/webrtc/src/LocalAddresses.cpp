#include "LocalAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace platform::gst {
namespace {

// The numeric text of an IPv4 or IPv6 address as inet_ntop writes it; the text itself when it
// is not an address.
std::string canonical(const std::string& text) {
  in6_addr v6{};
  in_addr v4{};
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, out, sizeof out)) return out;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, out, sizeof out)) return out;
  return text;
}

bool isIpv6(const std::string& address) {
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

bool isWireless(const char* interface) {
  std::error_code ignored;
  const std::filesystem::path device = std::filesystem::path("/sys/class/net") / interface;
  return std::filesystem::exists(device / "wireless", ignored) || std::filesystem::exists(device / "phy80211", ignored);
}

}  // namespace

std::vector<HostAddress> hostAddresses() {
  std::vector<HostAddress> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
    if (!inet_ntop(family, raw, text, sizeof text)) continue;
    addresses.push_back(HostAddress{text, isWireless(entry->ifa_name)});
  }
  freeifaddrs(list);
  return addresses;
}

std::optional<std::vector<std::string>> gatheredAddresses(const std::vector<std::string>& pinned,
                                                          const std::vector<HostAddress>& host, bool ipv6,
                                                          bool ipv6OnWiFi) {
  if (pinned.empty() && ipv6 && ipv6OnWiFi) return std::nullopt;
  const auto wireless = [&host](const std::string& address) {
    return std::any_of(host.begin(), host.end(),
                       [&](const HostAddress& each) { return each.wireless && canonical(each.address) == address; });
  };
  std::vector<std::string> candidates;
  if (pinned.empty()) {
    for (const auto& each : host) candidates.push_back(each.address);
  } else {
    candidates = pinned;
  }
  std::vector<std::string> kept;
  for (const auto& address : candidates) {
    if (isIpv6(address) && (!ipv6 || (!ipv6OnWiFi && wireless(canonical(address))))) continue;
    kept.push_back(address);
  }
  return kept;
}

}  // namespace platform::gst
