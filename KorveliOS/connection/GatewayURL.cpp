/*
 * Decides whether a text is an absolute URI with a "//" authority and a non-empty host by parsing
 * it by hand, left to right: the scheme, then the authority (optional user info, a bracketed IPv6
 * or IPvFuture literal or a plain host, optional digit port), then the path, query and fragment,
 * each checked for the characters it may hold. The helpers are pure character-class tests; only
 * the IPv6 literal is handed to inet_pton.
 */
#include "connection/GatewayURL.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace KorveliOS {
namespace {

bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isHex(char c) noexcept { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) noexcept { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) noexcept { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character of `text` is unreserved, a sub-delimiter, one of `extra`, or part of a "%"
// followed by two hexadecimal digits.
bool consistsOf(std::string_view text, std::string_view extra) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A "%" needs two more characters after it: in "a%4" (size 3, i = 1) i + 2 reaches the size
      // and the text is refused.
      if (i + 2 >= text.size()) return false;
      if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool isIPv6(std::string_view text) noexcept {
  // INET6_ADDRSTRLEN counts the terminating NUL, so no longer text can be an address; the copy
  // exists because inet_pton needs a NUL-terminated string.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string copy(text);
  in6_addr address{};
  return inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

// IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool isIPvFuture(std::string_view text) noexcept {
  // The shortest IPvFuture, such as "v1.x", has four characters; dot < 2 below demands at least
  // one hex digit between "v" and ".".
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 >= text.size()) return false;
  for (std::size_t i = 1; i < dot; ++i) {
    if (!isHex(text[i])) return false;
  }
  for (const char c : text.substr(dot + 1)) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
  }
  return true;
}

// Any run of digits passes, including none, so "host:" has a valid empty port.
bool isPort(std::string_view text) noexcept {
  for (const char c : text) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool isAuthorityWithHost(std::string_view authority) noexcept {
  // The user info runs up to the first "@" and may hold ":"; a second "@" then fails the host
  // test, which does not allow "@".
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    if (!consistsOf(authority.substr(0, at), ":")) return false;
    authority.remove_prefix(at + 1);
  }
  // A literal ends at the first "]"; after it only nothing or ":" and a port may follow, as in
  // "[::1]:8080".
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = authority.substr(1, close - 1);
    if (!isIPv6(literal) && !isIPvFuture(literal)) return false;
    const std::string_view rest = authority.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
  }
  // The host runs up to the first ":"; its character set also covers dotted IPv4 addresses.
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() || !consistsOf(host, "")) return false;
  return colon == std::string_view::npos || isPort(authority.substr(colon + 1));
}

}  // namespace

bool isGatewayURL(std::string_view text) noexcept {
  // A scheme starts with a letter, then letters, digits, "+", "-" or "." up to the first ":".
  if (text.empty() || !isAlpha(text.front())) return false;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  for (const char c : text.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = text.substr(colon + 1);
  // Without "//" after the scheme there is no authority, so "mailto:x" is refused.
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);

  // The authority ends at the first "/", "?" or "#"; with none of them the whole rest is the
  // authority.
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  if (!isAuthorityWithHost(rest.substr(0, authorityEnd))) return false;
  if (authorityEnd == std::string_view::npos) return true;
  rest.remove_prefix(authorityEnd);

  // The fragment is split off first, so a "?" after "#" stays in the fragment, which, like the
  // query, may contain "?".
  const std::size_t fragmentAt = rest.find('#');
  const std::string_view fragment = fragmentAt == std::string_view::npos ? std::string_view() : rest.substr(fragmentAt + 1);
  rest = rest.substr(0, fragmentAt);
  const std::size_t queryAt = rest.find('?');
  const std::string_view path = rest.substr(0, queryAt);
  const std::string_view query = queryAt == std::string_view::npos ? std::string_view() : rest.substr(queryAt + 1);
  return consistsOf(path, ":@/") && consistsOf(query, ":@/?") && consistsOf(fragment, ":@/?");
}

}  // namespace KorveliOS
