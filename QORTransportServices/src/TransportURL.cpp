/*
 * Splits a URL string into scheme, host, port, path and query without throwing, and classifies
 * schemes. Pieces are peeled off a string_view in order: scheme, fragment, then authority
 * (userinfo dropped, then a bracketed IPv6 or reg-name host, then a port), and finally path and
 * query. A malformed authority returns a default TransportURL whose valid is false. Otherwise
 * valid is set, even when no authority was present.
 */
#include "TransportURL.h"

#include <cctype>

namespace QORTransportServices::detail {
namespace {

// Compares after tolower. The cast to unsigned char keeps negative chars out of tolower's domain.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// ASCII-only tests, unaffected by the C locale.
bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isHex(char c) noexcept { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 reg-name characters: unreserved, percent escapes, sub-delims.
bool isRegNameChar(char c) noexcept {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '%': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool isSecureScheme(std::string_view scheme) noexcept {
  return equalsIgnoringCase(scheme, "wss") || equalsIgnoringCase(scheme, "https");
}

bool isKnownScheme(std::string_view scheme) noexcept {
  return isSecureScheme(scheme) || equalsIgnoringCase(scheme, "ws") || equalsIgnoringCase(scheme, "http");
}

// Any ':' marks a literal, because the parser strips brackets and port from the host it stores.
bool isIPv6Literal(std::string_view host) noexcept { return host.find(':') != std::string_view::npos; }

TransportURL parseTransportURL(std::string_view text) {
  TransportURL url;
  std::string_view rest = text;

  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (!rest.empty() && isAlpha(rest.front())) {
    std::size_t i = 1;
    while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
    // A leading run counts as a scheme only if ':' follows it. For example, "mailto:x" gives
    // scheme "mailto" and path "x".
    if (i < rest.size() && rest[i] == ':') {
      url.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }

  // The fragment is never sent.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // The authority ends at the first '/' or '?'. With neither, the whole rest is authority and
    // the path stays empty.
    const std::size_t authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    // rfind takes the last '@', so an '@' inside the userinfo never reaches the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view portText;
    bool hasPort = false;
    if (authority.starts_with("[")) {
      // A bracketed literal must close, be non-empty and hold only hex digits, ':' and '.'.
      // Anything after ']' must start with ':'.
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return TransportURL{};
      const std::string_view literal = authority.substr(1, close - 1);
      if (literal.empty()) return TransportURL{};
      for (char c : literal) {
        if (!isHex(c) && c != ':' && c != '.') return TransportURL{};
      }
      url.host = std::string(literal);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return TransportURL{};
        hasPort = true;
        portText = after.substr(1);
      }
    } else {
      // Without brackets, the first ':' ends the host: "h:8080" gives host "h" and port 8080. An
      // empty host is accepted here.
      const std::size_t colon = authority.find(':');
      const std::string_view host = authority.substr(0, colon);
      for (char c : host) {
        if (!isRegNameChar(c)) return TransportURL{};
      }
      url.host = std::string(host);
      if (colon != std::string_view::npos) {
        hasPort = true;
        portText = authority.substr(colon + 1);
      }
    }
    // An empty port after ':' leaves port unset. The five-digit limit keeps value far below
    // unsigned overflow before the 65535 check, so "99999" is parsed and then refused.
    if (hasPort && !portText.empty()) {
      if (portText.size() > 5) return TransportURL{};
      unsigned value = 0;
      for (char c : portText) {
        if (!isDigit(c)) return TransportURL{};
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      // Port 0: a listening side asks the system to choose one.
      if (value > 65535) return TransportURL{};
      url.port = static_cast<std::uint16_t>(value);
    }
  }

  const std::size_t question = rest.find('?');
  // The path may be empty, and the query is stored without its '?'.
  url.path = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) url.query = std::string(rest.substr(question + 1));

  // Spaces or control characters in the path or query are refused when the request is built.
  url.valid = true;
  return url;
}

}  // namespace QORTransportServices::detail
