// The snapshot of a data topic that a topic's delegate is given when it connects.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <KorveliOS/RawValue.h>
#include <KorveliOS/TopicData.h>

namespace KorveliOS {

// Coded as a JSON object with the members "type", "name", "data" (the list of TopicData, in the
// order received), "message" and "timeout", an absent field left out. Every accessor and the
// coding take the object's lock, so a snapshot may be shared between threads. The TopicData
// objects of the list are shared, not copied.
class AedData {
 public:
  using TopicDataList = std::vector<std::shared_ptr<TopicData>>;

  // The JSON keys: rawValue(CodingKeys::topicData) is "data"; fromRawValue<AedData::CodingKeys>
  // finds a key by exact comparison.
  enum class CodingKeys : std::uint8_t { type, name, topicData, message, timeout };

  // Throws std::invalid_argument when `topicData` holds a null pointer.
  AedData(std::optional<std::string> type, std::optional<std::string> name, std::optional<TopicDataList> topicData,
          std::optional<std::string> message, std::optional<std::int64_t> timeout);
  AedData(const AedData&) = delete;
  AedData& operator=(const AedData&) = delete;
  ~AedData() = default;

  std::optional<std::string> type() const;
  void setType(std::optional<std::string> type);
  std::optional<std::string> name() const;
  void setName(std::optional<std::string> name);
  std::optional<TopicDataList> topicData() const;
  // Throws std::invalid_argument when `topicData` holds a null pointer.
  void setTopicData(std::optional<TopicDataList> topicData);
  std::optional<std::string> message() const;
  void setMessage(std::optional<std::string> message);
  std::optional<std::int64_t> timeout() const;
  void setTimeout(std::optional<std::int64_t> timeout);

  // The compact JSON text of the snapshot.
  std::string encode() const;
  // Reads one JSON object by the coding above; "timeout" must be a whole number in the signed
  // 64-bit range and "data" an array of TopicData objects. Members with other keys are ignored.
  // Throws std::runtime_error on any other input.
  static std::shared_ptr<AedData> decode(std::string_view json);

 private:
  friend class TopicCoding;

  mutable std::mutex mutex_;
  std::optional<std::string> type_;
  std::optional<std::string> name_;
  std::optional<TopicDataList> topicData_;
  std::optional<std::string> message_;
  std::optional<std::int64_t> timeout_;
};

constexpr std::string_view rawValue(AedData::CodingKeys key) noexcept {
  switch (key) {
    case AedData::CodingKeys::type: return "type";
    case AedData::CodingKeys::name: return "name";
    case AedData::CodingKeys::topicData: return "data";
    case AedData::CodingKeys::message: return "message";
    case AedData::CodingKeys::timeout: return "timeout";
  }
  return {};
}

template <>
struct EnumCases<AedData::CodingKeys> {
  static constexpr std::array values{AedData::CodingKeys::type, AedData::CodingKeys::name,
                                     AedData::CodingKeys::topicData, AedData::CodingKeys::message,
                                     AedData::CodingKeys::timeout};
};

}  // namespace KorveliOS
