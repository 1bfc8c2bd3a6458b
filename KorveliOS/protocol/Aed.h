// The topic-level wire record: every topic message, in either direction.
//
// An aggregate like the other records (`Aed{.type = "SUBSCRIBE", .topic = name}`); the coding
// rules are those of protocol/JsonCoding.h. The snapshot of "TOPIC_DATA" stands under "data".
// The deleted flag of "TOPIC_UPDATE" is read from and written to "deleted".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <KorveliOS/AedData.h>

namespace KorveliOS {

struct Aed {
  std::optional<std::string> code{};             // "code"
  std::optional<std::string> body{};             // "body"
  std::shared_ptr<AedData> aedData{};            // "data"; null when absent
  std::optional<std::string> message{};          // "message"
  std::optional<std::int64_t> version{};         // "version"
  std::optional<std::string> originalMessage{};  // "original-message"
  std::optional<bool> deleted{};                 // "deleted"
  std::optional<std::string> type{};             // "type"
  std::optional<std::string> topic{};            // "topic"
  std::optional<std::string> key{};              // "key"
  std::optional<std::string> value{};            // "value"
  std::optional<std::int64_t> timeout{};         // "timeout"

  nlohmann::ordered_json toJson() const;
  // Compact JSON text of the record. Throws nlohmann::json::type_error for text that is not UTF-8.
  std::string encode() const;
  // Throws DecodingError.
  static Aed fromJson(const nlohmann::json& value);
};

}  // namespace KorveliOS
