// Stands for the URL loading system's shared cookie storage: cookies kept by domain, path and
// name, handed out for the URLs they match. Safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <platform/URLRequest.h>

namespace platform {

class HTTPCookieStorage {
 public:
  static HTTPCookieStorage& shared();

  HTTPCookieStorage() = default;
  HTTPCookieStorage(const HTTPCookieStorage&) = delete;
  HTTPCookieStorage& operator=(const HTTPCookieStorage&) = delete;

  // Keeps `cookies` for `url` ("scheme://host[:port]/path..."): a cookie without a domain gets
  // the URL's host, and replaces a kept cookie of the same domain, path and name. Nothing is kept
  // for a text that is not such a URL, nor a cookie whose domain does not match the URL's host.
  // `mainDocumentURL` is kept for nothing here (no cookie policy is applied).
  void setCookies(const std::vector<HTTPCookie>& cookies, std::string_view url, std::string_view mainDocumentURL);

  // The cookies to send to `url`, in the order they were first kept: those whose domain matches
  // its host (case ignored), whose path is the URL's path or above it, and, for the secure ones,
  // only when the scheme is "https" or "wss". None for a text that is not a URL.
  std::vector<HTTPCookie> cookies(std::string_view url) const;

  // Every kept cookie.
  std::vector<HTTPCookie> cookies() const;
  void deleteCookie(const HTTPCookie& cookie);
  void removeAllCookies();

 private:
  mutable std::mutex mutex_;
  std::vector<HTTPCookie> cookies_;
};

}  // namespace platform
