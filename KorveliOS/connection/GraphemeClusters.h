// Counting and cutting UTF-8 text in user-perceived characters (extended grapheme clusters, as
// ICU's character break iterator finds them), the unit in which the gateway connection measures
// its texts: the length test of outbound records, the pieces of "MULTIPART" parts and the first
// and last character of a received text.
//
// Bytes that are not UTF-8 count as one replacement character each. Texts of 2^31 bytes or more
// are refused with std::length_error (ICU indexes with 32-bit integers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace KorveliOS::graphemes {

// The number of characters of `text`, counting no further than `limit`: the result is at most
// `limit`, so a length test stops early on a long text.
std::size_t count(std::string_view text, std::size_t limit = static_cast<std::size_t>(-1));

// `text` cut into consecutive pieces of `perPiece` characters (the last holds the rest); no
// piece for an empty text. Throws std::invalid_argument for `perPiece` 0.
std::vector<std::string_view> split(std::string_view text, std::size_t perPiece);

// Whether the first (last) character of `text` is exactly the one-byte character `c`: a "["
// followed by a combining mark is another character.
bool firstCharacterIs(std::string_view text, char c);
bool lastCharacterIs(std::string_view text, char c);

// A received text as the inbound stages take it: unchanged when its first character is "[" or
// its last is "]", otherwise with "[" before it and "]" after it ("" gives "[]").
std::string framedAsArray(std::string_view text);

}  // namespace KorveliOS::graphemes
