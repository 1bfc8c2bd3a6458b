/*
 * Implements the topic snapshot as a mutex-guarded object: each getter returns a copy under the
 * lock, and each setter replaces a field under it. The topic data list may be absent but may never
 * hold a null element; both the constructor and setTopicData enforce this before storing. Encoding
 * goes through TopicCoding::toJson, which reads every field under one lock so the output is a
 * consistent snapshot. Decoding builds a new shared object from the parsed JSON.
 */
#include <KorveliOS/AedData.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "protocol/JsonCoding.h"
#include "protocol/TopicCoding.h"

namespace KorveliOS {
namespace {

// An absent list passes. A present list with any null entry, for example {a, nullptr}, throws
// before anything is stored, so toJson can dereference every element.
void requireNoNull(const std::optional<AedData::TopicDataList>& list) {
  if (list && std::any_of(list->begin(), list->end(), [](const auto& data) { return data == nullptr; })) {
    throw std::invalid_argument("AedData: the topic data list holds a null TopicData");
  }
}

}  // namespace

AedData::AedData(std::optional<std::string> type, std::optional<std::string> name,
                 std::optional<TopicDataList> topicData, std::optional<std::string> message,
                 std::optional<std::int64_t> timeout) {
  // Checked before locking, so a rejected list throws before any field is set.
  requireNoNull(topicData);
  std::lock_guard lock(mutex_);
  type_ = std::move(type);
  name_ = std::move(name);
  topicData_ = std::move(topicData);
  message_ = std::move(message);
  timeout_ = timeout;
}

std::optional<std::string> AedData::type() const {
  std::lock_guard lock(mutex_);
  return type_;
}

void AedData::setType(std::optional<std::string> type) {
  std::lock_guard lock(mutex_);
  type_ = std::move(type);
}

std::optional<std::string> AedData::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void AedData::setName(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

// Returns a copy of the list of pointers; the TopicData objects themselves are shared, not copied.
std::optional<AedData::TopicDataList> AedData::topicData() const {
  std::lock_guard lock(mutex_);
  return topicData_;
}

void AedData::setTopicData(std::optional<TopicDataList> topicData) {
  // Validated outside the lock, so a rejected list leaves the previous one in place.
  requireNoNull(topicData);
  std::lock_guard lock(mutex_);
  topicData_ = std::move(topicData);
}

std::optional<std::string> AedData::message() const {
  std::lock_guard lock(mutex_);
  return message_;
}

void AedData::setMessage(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  message_ = std::move(message);
}

std::optional<std::int64_t> AedData::timeout() const {
  std::lock_guard lock(mutex_);
  return timeout_;
}

void AedData::setTimeout(std::optional<std::int64_t> timeout) {
  std::lock_guard lock(mutex_);
  timeout_ = timeout;
}

// Every field is read under the snapshot's lock in a single pass.
std::string AedData::encode() const { return TopicCoding::toJson(*this).dump(); }

std::shared_ptr<AedData> AedData::decode(std::string_view json) {
  // Errors from parsing or decoding propagate to the caller.
  return TopicCoding::aedDataFromJson(parseJson(json));
}

nlohmann::ordered_json TopicCoding::toJson(const AedData& data) {
  // The snapshot's lock, then each listed TopicData's own: never the other way round.
  std::lock_guard lock(data.mutex_);
  // Keys come from the raw values of CodingKeys, so the encoder and decoder use the same names.
  return JsonObjectWriter()
      .add(rawValue(AedData::CodingKeys::type), data.type_)
      .add(rawValue(AedData::CodingKeys::name), data.name_)
      .addEach(rawValue(AedData::CodingKeys::topicData), data.topicData_,
               [](const std::shared_ptr<TopicData>& element) { return TopicCoding::toJson(*element); })
      .add(rawValue(AedData::CodingKeys::message), data.message_)
      .add(rawValue(AedData::CodingKeys::timeout), data.timeout_)
      .take();
}

std::shared_ptr<AedData> TopicCoding::aedDataFromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value, "AedData");
  auto type = reader.string(rawValue(AedData::CodingKeys::type));
  auto name = reader.string(rawValue(AedData::CodingKeys::name));
  // Each element is decoded through TopicCoding::topicDataFromJson.
  auto topicData = reader.objects(rawValue(AedData::CodingKeys::topicData), &TopicCoding::topicDataFromJson);
  auto message = reader.string(rawValue(AedData::CodingKeys::message));
  auto timeout = reader.integer(rawValue(AedData::CodingKeys::timeout));
  // Going through the constructor applies the non-null check to the decoded list again.
  return std::make_shared<AedData>(std::move(type), std::move(name), std::move(topicData), std::move(message),
                                   timeout);
}

}  // namespace KorveliOS
