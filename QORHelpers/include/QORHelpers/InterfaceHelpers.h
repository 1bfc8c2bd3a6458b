// Small helpers of the helper module that have a meaning without a window system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace QORHelpers {

// Moves a gateway address to another scheme and host and drops its port 8443: the part of
// `address` after its first "://" (up to any further "://"), then the part of that after its
// first ":8443/" (up to any further ":8443/"), behind `scheme`, "://", `host` and "/".
//   parseDomainFromIP("wss://10.0.0.7:8443/a/b", "https", "gw.example") == "https://gw.example/a/b"
// None when `address` has no "://" or no ":8443/" after it.
std::optional<std::string> parseDomainFromIP(std::string_view address, std::string_view scheme, std::string_view host);

}  // namespace QORHelpers
