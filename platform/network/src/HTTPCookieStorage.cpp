/*
 * Keeps every cookie in one vector behind the mutex, which each public method locks. A local
 * parser splits each URL into lower-cased scheme and host plus a path. setCookies stores cookies
 * under that host, and cookies(url) filters by domain, path and the secure flag.
 */
#include <platform/HTTPCookieStorage.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace platform {
namespace {

struct CookieURL {
  std::string scheme;
  std::string host;
  std::string path;
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "scheme://[userinfo@]host[:port][/path][?query][#fragment]"; an IPv6 literal keeps no brackets.
std::optional<CookieURL> parse(std::string_view text) {
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  CookieURL url;
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  // The last '@' ends the userinfo, so an '@' inside it is skipped too.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = lower(authority.substr(1, close - 1));
  } else {
    url.host = lower(authority.substr(0, authority.find(':')));
  }
  if (url.host.empty()) return std::nullopt;
  std::string_view path = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  path = path.substr(0, path.find_first_of("?#"));
  url.path = path.empty() ? "/" : std::string(path);
  return url;
}

bool domainMatches(std::string_view domain, std::string_view host) {
  const std::string d = lower(domain);
  // Example: ".example.com" matches "example.com" and "a.example.com" but not "badexample.com",
  // since the host must end with the dot as well; the host from parse is already lower case.
  if (d.starts_with(".")) {
    const std::string_view bare = std::string_view(d).substr(1);
    return host == bare || (host.size() > d.size() && host.ends_with(d));
  }
  return host == d;
}

bool pathMatches(std::string_view cookiePath, std::string_view path) {
  // Example: "/a" matches "/a" and "/a/b" but not "/ab"; "/a/" matches "/a/b".
  if (cookiePath.empty() || cookiePath == "/") return true;
  if (!path.starts_with(cookiePath)) return false;
  return path.size() == cookiePath.size() || cookiePath.ends_with("/") || path[cookiePath.size()] == '/';
}

bool sameCookie(const HTTPCookie& a, const HTTPCookie& b) {
  // The key that identifies a cookie: its value and secure flag play no part, and only the domain
  // ignores case.
  return lower(a.domain) == lower(b.domain) && a.path == b.path && a.name == b.name;
}

}  // namespace

HTTPCookieStorage& HTTPCookieStorage::shared() {
  static HTTPCookieStorage storage;
  return storage;
}

void HTTPCookieStorage::setCookies(const std::vector<HTTPCookie>& cookies, std::string_view url,
                                   std::string_view /*mainDocumentURL*/) {
  const auto parsed = parse(url);
  if (!parsed) return;
  std::lock_guard lock(mutex_);
  // Taken by copy so an empty domain or path can be filled in before matching.
  for (HTTPCookie cookie : cookies) {
    if (cookie.domain.empty()) cookie.domain = parsed->host;
    if (cookie.path.empty()) cookie.path = "/";
    if (!domainMatches(cookie.domain, parsed->host)) continue;
    const auto kept = std::find_if(cookies_.begin(), cookies_.end(),
                                   [&](const HTTPCookie& other) { return sameCookie(other, cookie); });
    // Overwriting in place keeps the cookie's first position, so cookies(url) keeps the order they
    // were first kept.
    if (kept != cookies_.end()) {
      *kept = std::move(cookie);
    } else {
      cookies_.push_back(std::move(cookie));
    }
  }
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies(std::string_view url) const {
  const auto parsed = parse(url);
  if (!parsed) return {};
  const bool secure = parsed->scheme == "https" || parsed->scheme == "wss";
  std::vector<HTTPCookie> matching;
  std::lock_guard lock(mutex_);
  for (const auto& cookie : cookies_) {
    if (cookie.secure && !secure) continue;
    if (domainMatches(cookie.domain, parsed->host) && pathMatches(cookie.path, parsed->path)) matching.push_back(cookie);
  }
  return matching;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}

void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
  std::lock_guard lock(mutex_);
  // Every kept cookie with the same domain, path and name goes, whatever its value.
  std::erase_if(cookies_, [&](const HTTPCookie& kept) { return sameCookie(kept, cookie); });
}

void HTTPCookieStorage::removeAllCookies() {
  std::lock_guard lock(mutex_);
  cookies_.clear();
}

}  // namespace platform
