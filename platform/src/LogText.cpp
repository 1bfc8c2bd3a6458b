#include <platform/LogText.h>

#include <array>
#include <initializer_list>
#include <cctype>
#include <cstdio>
#include <algorithm>
#include <optional>
#include <stdexcept>

#include <openssl/evp.h>

namespace platform {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool isSecretKey(std::string_view key, bool dtmf) {
  static constexpr std::array<std::string_view, 6> kKeys = {"credential", "password", "secret",
                                                            "token",      "authorization", "cookie"};
  for (auto secret : kKeys) {
    if (equalsIgnoringCase(key, secret)) return true;
  }
  return dtmf && key == "code";
}

// Length of the JSON string literal starting at text[pos] (which is '"'), quotes included;
// the rest of the text when it is not terminated.
std::size_t stringLiteralLength(std::string_view text, std::size_t pos) {
  std::size_t i = pos + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
      continue;
    }
    if (text[i] == '"') return i + 1 - pos;
    ++i;
  }
  return text.size() - pos;
}

std::size_t skipBlanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
  return pos;
}

// The text of a JSON string literal's contents with its escapes undone (\uXXXX as UTF-8; a
// broken escape is kept as written).
std::string unescaped(std::string_view contents) {
  std::string out;
  out.reserve(contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (contents[i] != '\\' || i + 1 >= contents.size()) {
      out += contents[i];
      continue;
    }
    const char next = contents[++i];
    switch (next) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        unsigned code = 0;
        bool valid = i + 4 < contents.size();
        for (std::size_t k = 1; valid && k <= 4; ++k) {
          const int digit = std::isxdigit(static_cast<unsigned char>(contents[i + k]))
                                ? (std::isdigit(static_cast<unsigned char>(contents[i + k]))
                                       ? contents[i + k] - '0'
                                       : std::tolower(static_cast<unsigned char>(contents[i + k])) - 'a' + 10)
                                : -1;
          if (digit < 0) valid = false;
          code = code * 16 + static_cast<unsigned>(digit);
        }
        if (!valid) {
          out += "\\u";
          break;
        }
        i += 4;
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xC0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        }
        break;
      }
      default: out += next; break;
    }
  }
  return out;
}

// `text` as the contents of a JSON string literal.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string redactJsonMembers(std::string_view text, int depth);

// A "content" value carries a JSON text of its own (the parts of a long message): its secrets are
// redacted as those of the text it holds.
std::string redactedContent(std::string_view literal, int depth) {
  if (depth > 0 || literal.size() < 2 || literal.find("\\\"") == std::string_view::npos) return std::string(literal);
  const bool terminated = literal.size() >= 2 && literal.back() == '"';
  const std::string_view contents = literal.substr(1, literal.size() - (terminated ? 2 : 1));
  const std::string inner = unescaped(contents);
  const std::string redacted = redactJsonMembers(inner, depth + 1);
  if (redacted == inner) return std::string(literal);
  return "\"" + escaped(redacted) + (terminated ? "\"" : "");
}

// Replaces the string values of secret members of a JSON text.
std::string redactJsonMembers(std::string_view text, int depth) {
  const bool dtmf = text.find("\"DTMF\"") != std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    std::size_t keyLength = stringLiteralLength(text, i);
    std::string_view literal = text.substr(i, keyLength);
    out += literal;
    i += keyLength;
    std::size_t colon = skipBlanks(text, i);
    if (colon >= text.size() || text[colon] != ':' || literal.size() < 2) continue;
    // Keys compare as JSON reads them: "pass\u0077ord" is "password".
    const std::string key = unescaped(literal.substr(1, literal.size() - 2));
    std::size_t value = skipBlanks(text, colon + 1);
    if (value >= text.size() || text[value] != '"') continue;
    if (!isSecretKey(key, dtmf)) {
      if (key == "content") {
        const std::size_t valueLength = stringLiteralLength(text, value);
        out += text.substr(i, value - i);
        out += redactedContent(text.substr(value, valueLength), depth);
        i = value + valueLength;
      }
      continue;
    }
    out += text.substr(i, value - i);
    std::size_t valueLength = stringLiteralLength(text, value);
    out += '"';
    out += kRedacted;
    out += '"';
    i = value + valueLength;
  }
  return out;
}

// Replaces what follows each "a=ice-pwd:" and "a=ice-ufrag:" up to the end of its line (a raw
// or JSON-escaped line break, or the end of a JSON string).
std::string redactIceCredentials(std::string text) {
  for (const std::string_view marker : {std::string_view("a=ice-pwd:"), std::string_view("a=ice-ufrag:")}) {
    std::size_t pos = 0;
    while ((pos = text.find(marker, pos)) != std::string::npos) {
      std::size_t start = pos + marker.size();
      std::size_t end = start;
      while (end < text.size() && text[end] != '\r' && text[end] != '\n' && text[end] != '\\' && text[end] != '"') {
        ++end;
      }
      text.replace(start, end - start, kRedacted);
      pos = start + kRedacted.size();
    }
  }
  return text;
}

// Replaces the values of credential-bearing HTTP header lines.
std::string redactHeaderLines(const std::string& text) {
  static constexpr std::array<std::string_view, 4> kHeaders = {"authorization:", "proxy-authorization:", "cookie:",
                                                               "set-cookie:"};
  std::string out;
  out.reserve(text.size());
  std::size_t lineStart = 0;
  while (lineStart <= text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    std::string_view line(text.data() + lineStart, lineEnd - lineStart);
    std::size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
    std::string_view body = line.substr(indent);
    bool replaced = false;
    for (auto header : kHeaders) {
      if (startsWithIgnoringCase(body, header)) {
        out += line.substr(0, indent + header.size());
        out += ' ';
        out += kRedacted;
        if (!line.empty() && line.back() == '\r') out += '\r';
        replaced = true;
        break;
      }
    }
    if (!replaced) out += line;
    if (lineEnd == text.size()) break;
    out += '\n';
    lineStart = lineEnd + 1;
  }
  return out;
}

// Characters that no URL written into a text holds: they end the URL before or after them.
bool endsUrl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte == 0x7F) return true;
  static constexpr std::string_view kDelimiters = "\"'<>()[]{},;\\|`^";
  return kDelimiters.find(c) != std::string_view::npos;
}

// Where the authority (user information and host) of `url` begins: after "scheme://", or after
// "scheme:" for the ICE schemes, which have no "//"; nothing when `url` is no such URL.
std::optional<std::size_t> authorityStart(std::string_view url) {
  std::size_t scheme = 0;
  while (scheme < url.size() && (std::isalnum(static_cast<unsigned char>(url[scheme])) || url[scheme] == '+' ||
                                 url[scheme] == '-' || url[scheme] == '.')) {
    ++scheme;
  }
  if (scheme == 0 || scheme >= url.size() || url[scheme] != ':') return std::nullopt;
  if (url.substr(scheme, 3) == "://") return scheme + 3;
  for (const std::string_view ice : {"stun", "stuns", "turn", "turns"}) {
    if (equalsIgnoringCase(url.substr(0, scheme), ice)) return scheme + 1;
  }
  return std::nullopt;
}

// Replaces the password of each URL's user information ("turn:user:password@host",
// "wss://user:password@host/path"): what follows the first ":" of the user information, up to
// its last "@". An ICE URL's authority runs up to its "?"; another URL's up to its "/", "?" or "#".
std::string redactUrlPasswords(std::string text) {
  std::size_t start = 0;
  while (start < text.size()) {
    if (endsUrl(text[start])) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < text.size() && !endsUrl(text[end])) ++end;
    const std::string_view url(text.data() + start, end - start);
    const std::optional<std::size_t> authority = authorityStart(url);
    if (authority) {
      const bool ice = url.substr(0, *authority).find("//") == std::string_view::npos;
      const std::size_t stop = std::min(url.size(), url.find_first_of(ice ? "?" : "/?#", *authority));
      const std::size_t at = url.substr(0, stop).rfind('@');
      const std::size_t colon = at == std::string_view::npos ? at : url.substr(0, at).find(':', *authority);
      if (colon != std::string_view::npos) {
        const std::size_t rest = url.size() - at;  // "@" and what follows it
        text.replace(start + colon + 1, at - colon - 1, kRedacted);
        end = start + colon + 1 + kRedacted.size() + rest;
      }
    }
    start = end;
  }
  return text;
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out;
}

std::string redactSecrets(std::string_view text) {
  return redactUrlPasswords(redactHeaderLines(redactIceCredentials(redactJsonMembers(text, 0))));
}

std::string loggable(std::string_view text) { return escapeControlCharacters(redactSecrets(text)); }

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace platform
