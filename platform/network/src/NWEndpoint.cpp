/*
 * Parses URL text into a scheme, host, port and request target, and rebuilds the Host header value
 * from those parts. url returns nullopt for text it cannot split cleanly.
 */
#include <platform/NWEndpoint.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace platform {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Rejects control characters, space and DEL anywhere in the text.
bool usable(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

}  // namespace

std::optional<NWEndpoint> NWEndpoint::url(std::string_view text) {
  if (!usable(text)) return std::nullopt;
  const auto schemeEnd = text.find("://");
  // A missing "://" or an empty scheme is refused.
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  NWEndpoint endpoint;
  endpoint.scheme = lowered(text.substr(0, schemeEnd));
  if (!std::all_of(endpoint.scheme.begin(), endpoint.scheme.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(schemeEnd + 3);
  // The authority runs up to the first /, ? or #; the fragment is dropped from the target, and
  // user info marked by @ is refused.
  const auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  if (const auto fragment = target.find('#'); fragment != std::string_view::npos) target = target.substr(0, fragment);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view portText;
  // "[::1]:9000" gives host ::1 and port 9000; anything after ] other than :port is refused.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    endpoint.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    // The split is at the last colon, so "example.com:8080" gives port 8080, while "example.com:"
    // leaves portText empty and keeps the default port.
    const auto colon = authority.rfind(':');
    endpoint.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (endpoint.host.empty()) return std::nullopt;
  const bool secure = endpoint.scheme == "wss" || endpoint.scheme == "https";
  // The default port is 443 for wss and https, and 80 for every other scheme.
  endpoint.port = secure ? 443 : 80;
  if (!portText.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // Ports such as 0, 65536 or "80x" are refused.
    if (error != std::errc{} || end != portText.data() + portText.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    endpoint.port = static_cast<std::uint16_t>(value);
  }
  endpoint.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return endpoint;
}

std::string NWEndpoint::hostHeader() const {
  // Any host containing a colon is bracketed, and the port is added only when it differs from the
  // scheme's default; for example, wss on 8443 gives "host:8443".
  const bool ipv6 = host.find(':') != std::string::npos;
  std::string out = ipv6 ? "[" + host + "]" : host;
  const bool secure = scheme == "wss" || scheme == "https";
  if (port != (secure ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

}  // namespace platform
