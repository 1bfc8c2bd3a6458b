/*
 * Holds a key and a value, both optional strings, behind one mutex, and moves them to and from
 * JSON text. Accessors copy under the lock. encode goes through TopicCoding::toJson, which holds
 * the lock while it writes the present fields. decode parses the text and builds a new shared
 * record for the reader to fill.
 */
#include <KorveliOS/TopicData.h>

#include <utility>

#include "protocol/JsonCoding.h"
#include "protocol/TopicCoding.h"

namespace KorveliOS {

TopicData::TopicData(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
  value_ = std::move(value);
}

// Only other's mutex is taken: the object being built is not yet reachable from another thread.
TopicData::TopicData(const TopicData& other) {
  std::lock_guard lock(other.mutex_);
  key_ = other.key_;
  value_ = other.value_;
}

TopicData& TopicData::operator=(const TopicData& other) {
  if (this != &other) {
    // scoped_lock takes both mutexes without deadlock when two threads assign in opposite
    // directions. The self check keeps one mutex from being locked twice.
    std::scoped_lock lock(mutex_, other.mutex_);
    key_ = other.key_;
    value_ = other.value_;
  }
  return *this;
}

std::optional<std::string> TopicData::key() const {
  std::lock_guard lock(mutex_);
  return key_;
}

void TopicData::setKey(std::optional<std::string> key) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
}

std::optional<std::string> TopicData::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void TopicData::setValue(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  value_ = std::move(value);
}

std::string TopicData::encode() const { return TopicCoding::toJson(*this).dump(); }

// Throws DecodingError when the text is not JSON, is not an object, or has a non-string key or
// value.
std::shared_ptr<TopicData> TopicData::decode(std::string_view json) {
  return TopicCoding::topicDataFromJson(parseJson(json));
}

nlohmann::ordered_json TopicCoding::toJson(const TopicData& data) {
  std::lock_guard lock(data.mutex_);
  return JsonObjectWriter()
      .add(rawValue(TopicData::CodingKeys::key), data.key_)
      .add(rawValue(TopicData::CodingKeys::value), data.value_)
      .take();
}

std::shared_ptr<TopicData> TopicCoding::topicDataFromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value, "TopicData");
  auto key = reader.string(rawValue(TopicData::CodingKeys::key));
  auto text = reader.string(rawValue(TopicData::CodingKeys::value));
  // The empty strings are overwritten at once, so an absent member leaves its field nullopt, not
  // empty.
  auto data = std::make_shared<TopicData>(std::string(), std::string());
  std::lock_guard lock(data->mutex_);
  data->key_ = std::move(key);
  data->value_ = std::move(text);
  return data;
}

}  // namespace KorveliOS
