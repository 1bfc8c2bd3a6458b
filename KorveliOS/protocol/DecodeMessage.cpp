/*
 * Validates received text as UTF-8 before parsing it as JSON, and requires the parsed top level to
 * be an array.
 */
#include "protocol/DecodeMessage.h"

#include <cstdint>
#include <cstring>

#include "protocol/JsonCoding.h"
#include "runtime/ZIVClientErrors.h"

namespace KorveliOS {
bool isValidUTF8(std::string_view text) noexcept {
  std::size_t i = 0;
  const std::size_t size = text.size();
  while (i < size) {
    // Fast path: eight bytes with no high bit set are all ASCII. memcpy is used to avoid an
    // unaligned read.
    if (size - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // Lead bytes 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms;
    // continuation bytes 0x80 to 0xBF used as a lead fall to the else branch.
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      // Narrows the first continuation byte: after 0xE0 it must be at least 0xA0 (no overlong
      // forms), and after 0xED at most 0x9F (no surrogates).
      if (byte == 0xE0) low = 0xA0;
      if (byte == 0xED) high = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      // After 0xF0 the next byte must be at least 0x90 (no overlong forms); after 0xF4 at most
      // 0x8F, which keeps the value at or below U+10FFFF.
      if (byte == 0xF0) low = 0x90;
      if (byte == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails.
    if (size - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      const std::uint8_t min = k == 1 ? low : std::uint8_t{0x80};
      const std::uint8_t max = k == 1 ? high : std::uint8_t{0xBF};
      if (next < min || next > max) return false;
    }
    i += length;
  }
  return true;
}

nlohmann::json parseMessageArray(std::string_view text) {
  // Invalid UTF-8 is reported as a client error, distinct from the DecodingError for malformed
  // JSON.
  if (!isValidUTF8(text)) throw ZIVClientError(ZIVClientErrors::jsonDecoderError);
  nlohmann::json value = parseJson(text);
  if (!value.is_array()) throw DecodingError("The message is not a JSON array");
  return value;
}

}  // namespace KorveliOS
