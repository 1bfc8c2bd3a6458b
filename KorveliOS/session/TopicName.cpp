/*
 * Builds topic-name keys by running ICU's NFC normaliser over UTF-8 text. Four early exits return
 * the input bytes as they are: pure ASCII, a length too large for ICU's int32 sizes, ill-formed
 * UTF-8, and any ICU error status.
 */
#include "session/TopicName.h"

#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/utf8.h>

namespace KorveliOS {

namespace {

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ICU's UTF-8 stepping macro uses C casts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 c = 0;
    // U8_NEXT moves offset past one code point and sets c negative on an ill-formed or truncated
    // sequence, such as a lone 0xC3 as the last byte.
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) return false;
  }
  return true;
}
#pragma GCC diagnostic pop

}  // namespace

std::string topicNameKey(std::string_view name) {
  // ASCII text is its own normal form; so is anything ICU cannot take.
  if (isAscii(name) || name.size() > static_cast<std::size_t>(INT32_MAX) || !isValidUtf8(name)) {
    return std::string(name);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return std::string(name);
  std::string normalised;
  icu::StringByteSink<std::string> sink(&normalised);
  nfc->normalizeUTF8(0, icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())), sink, nullptr, status);
  // On a normalisation error the raw name becomes the key, so that name matches only identical
  // bytes.
  if (U_FAILURE(status)) return std::string(name);
  return normalised;
}

}  // namespace KorveliOS
