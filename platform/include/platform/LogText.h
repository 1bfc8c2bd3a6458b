// Helpers for writing outside text into logs: control characters escaped, secrets redacted.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Control characters (below 0x20, and 0x7F) become visible escapes: \n, \r, \t, or \xNN.
// Other bytes, UTF-8 sequences included, pass unchanged.
std::string escapeControlCharacters(std::string_view text);

// Replaces the values of secrets found in a JSON text, an SDP or HTTP headers by "<redacted>":
// JSON string members named "credential", "password", "secret", "token", "authorization" or
// "cookie" (any case); the "code" of a "DTMF" record; "a=ice-pwd:" and "a=ice-ufrag:" values; the values of
// the "Authorization", "Proxy-Authorization", "Cookie" and "Set-Cookie" header lines; and the
// password in the user information of a URL ("turn:user:<redacted>@host", "wss://user:<redacted>@host").
std::string redactSecrets(std::string_view text);

// Both of the above: what any outside text goes through before it reaches a log.
std::string loggable(std::string_view text);

// Lower-case hexadecimal SHA-256 digest of the bytes of `text`.
std::string sha256Hex(std::string_view text);

}  // namespace platform
