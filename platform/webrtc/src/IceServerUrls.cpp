#include "IceServerUrls.h"

#include <charconv>
#include <sstream>

namespace platform::gst {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Percent-escapes everything but unreserved characters, so that a user name or credential
// cannot change the shape of the URL.
std::string escape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool validPort(std::string_view text) {
  unsigned port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end == text.data() + text.size() && port > 0 && port < 65536;
}

// "host", "host:port" or "[v6]:port" with the scheme, any "//" and any "?query" taken off; the
// host and port, or nothing when they are not plain.
std::optional<std::pair<std::string, std::string>> hostAndPort(std::string_view rest, std::string_view defaultPort) {
  if (startsWith(rest, "//")) rest.remove_prefix(2);
  if (auto query = rest.find('?'); query != std::string_view::npos) rest = rest.substr(0, query);
  if (rest.find('@') != std::string_view::npos || rest.empty()) return std::nullopt;
  std::string_view host = rest;
  std::string_view port = defaultPort;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || !validPort(port)) return std::nullopt;
  for (char c : host) {
    if (c == '/' || c == ' ' || c == '%' || static_cast<unsigned char>(c) < 0x21) return std::nullopt;
  }
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

IceServerUrls iceServerUrls(const std::vector<RTCIceServer>& servers) {
  IceServerUrls out;
  for (const auto& server : servers) {
    for (const auto& url : server.urlStrings()) {
      const auto colon = url.find(':');
      const auto scheme = lower(std::string_view(url).substr(0, colon == std::string::npos ? 0 : colon));
      const auto rest = colon == std::string::npos ? std::string_view() : std::string_view(url).substr(colon + 1);
      if (scheme == "stun" && !out.stunServer) {
        if (auto address = hostAndPort(rest, "3478")) {
          out.stunServer = "stun://" + address->first + ":" + address->second;
          continue;
        }
      } else if ((scheme == "turn" || scheme == "turns") && server.username() && server.credential()) {
        if (auto address = hostAndPort(rest, scheme == "turns" ? "5349" : "3478")) {
          auto hostPort = address->first + ":" + address->second;
          out.turnServers.push_back(scheme + "://" + escape(*server.username()) + ":" + escape(*server.credential()) +
                                    "@" + hostPort);
          out.turnHosts.push_back(scheme + "://" + hostPort);
          continue;
        }
      }
      // Only the scheme and host go to the log: a URL may carry a user name.
      out.unused.push_back(scheme + ":" + (hostAndPort(rest, "1") ? hostAndPort(rest, "1")->first : "…"));
    }
  }
  return out;
}

bool isCandidateLine(std::string_view line) {
  if (startsWith(line, "a=")) line.remove_prefix(2);
  if (!startsWith(line, "candidate:")) return false;
  std::istringstream fields{std::string(line.substr(10))};
  std::vector<std::string> parts;
  for (std::string part; fields >> part;) parts.push_back(part);
  if (parts.size() < 8 || parts[6] != "typ") return false;
  unsigned long long number = 0;
  for (int index : {1, 3}) {
    const auto& part = parts[static_cast<std::size_t>(index)];
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    if (error != std::errc() || end != part.data() + part.size()) return false;
  }
  return validPort(parts[5]) || parts[5] == "9" || parts[5] == "0";
}

}  // namespace platform::gst
