// One key and its value within a shared data topic.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <KorveliOS/RawValue.h>

namespace KorveliOS {

class TopicCoding;

// Snapshots handed to a topic's delegate (AedData) list them; the application may make its own.
// Coded as the JSON object {"key": ..., "value": ...}, an absent field left out. Every accessor
// and the coding take the object's lock, so an object may be shared between threads.
class TopicData {
 public:
  // The JSON keys: rawValue(CodingKeys::key) is "key"; fromRawValue<TopicData::CodingKeys>(text)
  // finds a key by exact comparison.
  enum class CodingKeys : std::uint8_t { key, value };

  TopicData(std::string key, std::string value);
  TopicData(const TopicData& other);
  TopicData& operator=(const TopicData& other);
  ~TopicData() = default;

  std::optional<std::string> key() const;
  void setKey(std::optional<std::string> key);
  std::optional<std::string> value() const;
  void setValue(std::optional<std::string> value);

  // The compact JSON text of the object.
  std::string encode() const;
  // Reads one JSON object: "key" and "value" each a string, null or missing (absent); members
  // with other keys are ignored. Throws std::runtime_error on any other input.
  static std::shared_ptr<TopicData> decode(std::string_view json);

 private:
  friend class TopicCoding;

  mutable std::mutex mutex_;
  std::optional<std::string> key_;
  std::optional<std::string> value_;
};

constexpr std::string_view rawValue(TopicData::CodingKeys key) noexcept {
  return key == TopicData::CodingKeys::key ? "key" : "value";
}

template <>
struct EnumCases<TopicData::CodingKeys> {
  static constexpr std::array values{TopicData::CodingKeys::key, TopicData::CodingKeys::value};
};

}  // namespace KorveliOS
