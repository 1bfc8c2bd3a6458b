/*
 * Provides the string helpers and key derivations for the WebSocket opening handshake:
 * case-insensitive comparison, trimming, HTTP token and header-value checks, and finding one token
 * inside a comma-separated header list. base64Encode serves both makeRequestKey, which encodes 16
 * bytes drawn from a MaskingKeySource, and acceptValue, which hashes the client key joined with
 * the fixed GUID using OpenSSL SHA-1.
 */
#include <WebSocketCodec/Handshake.h>

#include <array>
#include <cctype>
#include <stdexcept>

#include <openssl/evp.h>

#include <WebSocketCodec/FrameCodec.h>

namespace WebSocketCodec {
namespace {

// Appended to the client key in acceptValue, so both ends of the handshake must use exactly this
// text.
constexpr std::string_view webSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Strips only spaces and tabs from both ends, and keeps any other whitespace.
std::string_view trimSpaces(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isHTTPToken(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    switch (c) {
      case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
      case '.': case '^': case '_': case '`': case '|': case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Rejects control bytes other than tab, and also DEL, so a value cannot break a header line; an
// empty value passes.
bool isSendableHeaderValue(std::string_view text) noexcept {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

// Trims each comma-separated element and compares it ignoring case. For "keep-alive, Upgrade" and
// "upgrade", the first element fails and the rest, " Upgrade", trims to a match. An empty value
// yields false.
bool listsToken(std::string_view value, std::string_view token) noexcept {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (equalsIgnoringCase(trimSpaces(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two trailing bytes are zero-padded to a full group, and '=' stands for each character
  // they cannot fill. Sixteen bytes make five groups and one leftover byte, so the result is 24
  // characters ending in "==".
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (left == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string makeRequestKey() {
  MaskingKeySource source;
  std::array<std::uint8_t, 16> bytes{};
  for (auto& byte : bytes) byte = source.nextByte();
  return base64Encode(bytes);
}

std::string acceptValue(std::string_view key) {
  std::string input(key);
  input.append(webSocketGUID);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 failed");
  }
  return base64Encode(std::span<const std::uint8_t>(digest.data(), size));
}

}  // namespace WebSocketCodec
