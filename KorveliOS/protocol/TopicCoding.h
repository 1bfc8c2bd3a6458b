// JSON coding of the public topic classes TopicData and AedData, by the wire coding rules of
// protocol/JsonCoding.h. Each object's lock is held while its fields are written or stored.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include <KorveliOS/AedData.h>
#include <KorveliOS/TopicData.h>

namespace KorveliOS {

class TopicCoding {
 public:
  static nlohmann::ordered_json toJson(const TopicData& data);
  // Throws DecodingError.
  static std::shared_ptr<TopicData> topicDataFromJson(const nlohmann::json& value);

  static nlohmann::ordered_json toJson(const AedData& data);
  // Throws DecodingError.
  static std::shared_ptr<AedData> aedDataFromJson(const nlohmann::json& value);
};

}  // namespace KorveliOS
