// The JSON coding rules shared by every wire record of the kit.
//
// Reading: a missing member and a JSON null both read as absent; a present member of the wrong
// JSON type fails the record (DecodingError); keys match exactly (case-sensitive); members that
// the record does not name are ignored. Integers are whole numbers in the signed 64-bit range:
// 2 and 2.0 are read as 2, while 1.5, 2^63 and true fail.
//
// Writing: a present field is written under its key, an absent one is left out (never null).
// Output uses nlohmann::ordered_json, so keys stand in the order the writer adds them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace KorveliOS {

// A JSON text or value that cannot be read as the record asked for. what() names the record
// and the key; it never quotes received values.
class DecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one JSON text. Throws DecodingError when it is not JSON (the message gives the byte
// position, not the text).
nlohmann::json parseJson(std::string_view text);

// The value of `value` as a signed 64-bit integer when it is a whole JSON number in range.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) noexcept;

// Reads the members of one JSON object of the record named `record`. Keeps references to both:
// they must outlive the reader.
class JsonObjectReader {
 public:
  // Throws DecodingError when `value` is not a JSON object.
  JsonObjectReader(const nlohmann::json& value, std::string_view record);

  std::optional<std::string> string(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::vector<std::string>> strings(std::string_view key) const;

  // A nested record, read by `decode(const nlohmann::json&)`, which fails by throwing.
  template <class Decode>
  auto object(std::string_view key, Decode&& decode) const
      -> std::optional<std::invoke_result_t<Decode&, const nlohmann::json&>> {
    const nlohmann::json* value = member(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_object()) fail(key, "an object");
    return std::invoke(decode, *value);
  }

  // An array of nested records, each read by `decode`; one element that fails fails the record.
  template <class Decode>
  auto objects(std::string_view key, Decode&& decode) const
      -> std::optional<std::vector<std::invoke_result_t<Decode&, const nlohmann::json&>>> {
    const nlohmann::json* value = member(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_array()) fail(key, "an array of objects");
    std::vector<std::invoke_result_t<Decode&, const nlohmann::json&>> result;
    result.reserve(value->size());
    for (const auto& element : *value) {
      if (!element.is_object()) fail(key, "an array of objects");
      result.push_back(std::invoke(decode, element));
    }
    return result;
  }

 private:
  // The member under `key`, or null when it is missing or JSON null.
  const nlohmann::json* member(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, std::string_view expected) const;

  const nlohmann::json& object_;
  std::string_view record_;
};

// Writes the present fields of one record as one JSON object.
class JsonObjectWriter {
 public:
  // Strings, integers, booleans and lists of strings.
  template <class T>
  JsonObjectWriter& add(std::string_view key, const std::optional<T>& value) {
    if (value) object_[std::string(key)] = *value;
    return *this;
  }

  // A nested record, written by `encode(const T&)` returning nlohmann::ordered_json.
  template <class T, class Encode>
  JsonObjectWriter& add(std::string_view key, const std::optional<T>& value, Encode&& encode) {
    if (value) object_[std::string(key)] = std::invoke(encode, *value);
    return *this;
  }

  // A list of nested records, each written by `encode`.
  template <class T, class Encode>
  JsonObjectWriter& addEach(std::string_view key, const std::optional<std::vector<T>>& values, Encode&& encode) {
    if (!values) return *this;
    auto array = nlohmann::ordered_json::array();
    for (const auto& value : *values) array.push_back(std::invoke(encode, value));
    object_[std::string(key)] = std::move(array);
    return *this;
  }

  // The written object; the writer is left empty.
  nlohmann::ordered_json take() { return std::move(object_); }

 private:
  nlohmann::ordered_json object_ = nlohmann::ordered_json::object();
};

}  // namespace KorveliOS
