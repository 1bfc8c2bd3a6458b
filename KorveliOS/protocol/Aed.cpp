/*
 * Converts the topic record to and from JSON with the shared writer and reader. The nested
 * snapshot goes through TopicCoding in both directions.
 */
#include "protocol/Aed.h"

#include "protocol/JsonCoding.h"
#include "protocol/TopicCoding.h"

namespace KorveliOS {

nlohmann::ordered_json Aed::toJson() const {
  JsonObjectWriter writer;
  writer.add("code", code).add("body", body);
  // The "data" key is written only when a snapshot is set; a null aedData leaves the key out, just
  // as an absent optional does.
  if (aedData) {
    writer.add("data", std::optional<nlohmann::ordered_json>(TopicCoding::toJson(*aedData)));
  }
  return writer.add("message", message)
      .add("version", version)
      .add("original-message", originalMessage)
      .add("deleted", deleted)
      .add("type", type)
      .add("topic", topic)
      .add("key", key)
      .add("value", value)
      .add("timeout", timeout)
      .take();
}

std::string Aed::encode() const { return toJson().dump(); }

Aed Aed::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value, "Aed");
  Aed record;
  record.code = reader.string("code");
  record.body = reader.string("body");
  // A missing "data" key gives a null aedData rather than an empty snapshot.
  record.aedData = reader.object("data", &TopicCoding::aedDataFromJson).value_or(nullptr);
  record.message = reader.string("message");
  record.version = reader.integer("version");
  record.originalMessage = reader.string("original-message");
  record.deleted = reader.boolean("deleted");
  record.type = reader.string("type");
  record.topic = reader.string("topic");
  record.key = reader.string("key");
  record.value = reader.string("value");
  record.timeout = reader.integer("timeout");
  return record;
}

}  // namespace KorveliOS
