/*
 * Turns the session record Gateway and its nested Capability object to and from JSON through the
 * JsonObjectWriter and JsonObjectReader helpers. Each toJson chains one add per field, and take
 * yields the finished ordered object, so keys come out in the order written here. Each fromJson
 * reads the same keys back into a fresh record. Gateway nests Capability by passing that type's
 * own toJson and fromJson, and encode dumps the toJson result as text.
 */
#include "protocol/Gateway.h"

#include "protocol/JsonCoding.h"

namespace KorveliOS {

nlohmann::ordered_json Capability::toJson() const {
  // The key strings here and in fromJson must stay identical, or a record written by one would not
  // read back through the other.
  return JsonObjectWriter()
      .add("requires-trickle-ice", requiresTrickleIce)
      .add("available-media-transports", availableMediaTransports)
      .add("client-version", clientVersion)
      .add("user-agent", userAgent)
      .add("supports-renegotiation", supportsRenegotiation)
      .add("supports-bundle", supportsBundle)
      .add("client-name", clientName)
      .take();
}

Capability Capability::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value, "Capability");
  Capability record;
  record.requiresTrickleIce = reader.boolean("requires-trickle-ice");
  record.availableMediaTransports = reader.strings("available-media-transports");
  record.clientVersion = reader.string("client-version");
  record.userAgent = reader.string("user-agent");
  record.supportsRenegotiation = reader.boolean("supports-renegotiation");
  record.supportsBundle = reader.boolean("supports-bundle");
  record.clientName = reader.string("client-name");
  return record;
}

nlohmann::ordered_json Gateway::toJson() const {
  // Keys mix styles ("swift-version", "pingInterval"); each is the wire name as it stands and must
  // match the reader below character for character.
  return JsonObjectWriter()
      .add("type", type)
      .add("swift-version", swiftVersion)
      .add("pingInterval", pingInterval)
      .add("available-media-transports", availableMediaTransports)
      .add("user-agent", userAgent)
      .add("multipartID", multipartID)
      .add("finalMultipartID", finalMultipartID)
      .add("content", content)
      .add("capabilities", capabilities, &Capability::toJson)
      .take();
}

std::string Gateway::encode() const { return toJson().dump(); }

Gateway Gateway::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value, "Gateway");
  Gateway record;
  record.type = reader.string("type");
  record.swiftVersion = reader.integer("swift-version");
  record.pingInterval = reader.integer("pingInterval");
  record.availableMediaTransports = reader.strings("available-media-transports");
  record.userAgent = reader.string("user-agent");
  record.multipartID = reader.integer("multipartID");
  record.finalMultipartID = reader.integer("finalMultipartID");
  record.content = reader.string("content");
  // Decoding of the nested object goes to Capability::fromJson, whose own reader is named
  // "Capability", so a failure inside it comes out of this call.
  record.capabilities = reader.object("capabilities", &Capability::fromJson);
  return record;
}

}  // namespace KorveliOS
