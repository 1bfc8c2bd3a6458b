// Decoding of a received text as a JSON array of one wire record type (Gateway, Communication or
// Aed), as the inbound stages and the multipart reassembly read it.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace KorveliOS {

// Whether `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF). Runs of ASCII are checked eight bytes at a time.
bool isValidUTF8(std::string_view text) noexcept;

// The elements of the JSON array that `text` holds. Throws ZIVClientError(jsonDecoderError) when
// the text is not valid UTF-8, and DecodingError when it is not JSON or its top level is not an
// array.
nlohmann::json parseMessageArray(std::string_view text);

// The records of `text`, in array order; an empty array gives an empty list. Throws as
// parseMessageArray, and DecodingError when any one element fails to decode as a `Record`: no
// partial list is returned.
template <class Record>
std::vector<Record> decodeMessage(std::string_view text) {
  const nlohmann::json array = parseMessageArray(text);
  std::vector<Record> records;
  for (const auto& element : array) records.push_back(Record::fromJson(element));
  return records;
}

}  // namespace KorveliOS
