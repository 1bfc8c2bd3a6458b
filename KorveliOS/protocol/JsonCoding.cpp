/*
 * Reads wire records out of parsed JSON and turns each kind of bad input it checks into a
 * DecodingError. parseJson turns text into a value. JsonObjectReader then reads one object's
 * members by key: member() treats a missing key and a JSON null alike as absent, each typed reader
 * returns nullopt for that and otherwise checks the JSON type, and fail() throws with the record
 * name and key. integer() relies on wholeNumber, which accepts signed, unsigned and floating JSON
 * numbers that hold a whole value in the int64 range.
 */
#include "protocol/JsonCoding.h"

#include <cmath>
#include <limits>

namespace KorveliOS {

nlohmann::json parseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    // Only the byte position that nlohmann reports goes into the message, never the received text.
    throw DecodingError("The data is not valid JSON (at byte " + std::to_string(error.byte) + ")");
  } catch (const nlohmann::json::exception&) {
    // A number too large for a double ("1e400") is reported as out_of_range.
    throw DecodingError("The data is not valid JSON (a number is out of range)");
  }
}

std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) noexcept {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>();
    // The parser stores non-negative integers as unsigned, so a plain 5 arrives here rather than
    // in the case above.
    case nlohmann::json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // Values from 2^63 up have no int64 form: 9223372036854775808 fails, while
      // 9223372036854775807 passes.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(number);
    }
    case nlohmann::json::value_t::number_float: {
      // Whole and within [-2^63, 2^63): both bounds are exact doubles.
      const double number = value.get<double>();
      // Equal to 2^63, one past the int64 maximum. The test below is >=, so a double that rounds
      // up to 2^63 is refused, and the cast stays defined.
      constexpr double limit = 9223372036854775808.0;
      // Trace: 2.0 passes and gives 2; 1.5 truncates to 1 and fails; 1e19 is at or above the limit
      // and fails; NaN and infinity fail isfinite.
      if (!std::isfinite(number) || std::trunc(number) != number || number < -limit || number >= limit) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(number);
    }
    // Every non-number type, including true and strings, reads as no number.
    default:
      return std::nullopt;
  }
}

JsonObjectReader::JsonObjectReader(const nlohmann::json& value, std::string_view record)
    : object_(value), record_(record) {
  // Checked once here, so every reader method can assume it is looking at an object.
  if (!value.is_object()) {
    throw DecodingError(std::string(record) + ": expected a JSON object");
  }
}

const nlohmann::json* JsonObjectReader::member(std::string_view key) const {
  const auto found = object_.find(key);
  // A JSON null counts as absent, like a missing key, so {"key": null} reads as nullopt instead of
  // failing the type check.
  if (found == object_.end() || found->is_null()) return nullptr;
  return &*found;
}

void JsonObjectReader::fail(std::string_view key, std::string_view expected) const {
  throw DecodingError(std::string(record_) + ": \"" + std::string(key) + "\" is not " + std::string(expected));
}

std::optional<std::string> JsonObjectReader::string(std::string_view key) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr) return std::nullopt;
  // fail never returns, so get is reached only with a string.
  if (!value->is_string()) fail(key, "a string");
  return value->get<std::string>();
}

std::optional<std::int64_t> JsonObjectReader::integer(std::string_view key) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr) return std::nullopt;
  auto number = wholeNumber(*value);
  // Past this line number holds a value, because fail throws.
  if (!number) fail(key, "a whole number in the signed 64-bit range");
  return number;
}

std::optional<bool> JsonObjectReader::boolean(std::string_view key) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) fail(key, "a boolean");
  return value->get<bool>();
}

std::optional<std::vector<std::string>> JsonObjectReader::strings(std::string_view key) const {
  const nlohmann::json* value = member(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) fail(key, "an array of strings");
  std::vector<std::string> result;
  result.reserve(value->size());
  for (const auto& element : *value) {
    // One non-string element fails the whole member: ["a", 1] throws, and no partial list is
    // returned.
    if (!element.is_string()) fail(key, "an array of strings");
    result.push_back(element.get<std::string>());
  }
  return result;
}

}  // namespace KorveliOS
