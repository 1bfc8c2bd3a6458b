/*
 * Encodes and decodes the call record and its ICE server entries with the shared JSON writer and
 * reader, one key per field. The decoder reads each key back into the same field that wrote it.
 * The nested iceServers array is coded element by element with CallConfig's own methods.
 */
#include "protocol/Communication.h"

#include "protocol/JsonCoding.h"

namespace KorveliOS {

nlohmann::ordered_json CallConfig::toJson() const {
  // Keys are written in the order username, credential, urls; ordered_json keeps that insertion
  // order in the output.
  return JsonObjectWriter().add("username", username).add("credential", credential).add("urls", urls).take();
}

CallConfig CallConfig::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value, "CallConfig");
  CallConfig record;
  record.username = reader.string("username");
  record.credential = reader.string("credential");
  record.urls = reader.strings("urls");
  return record;
}

// Key names match the member names except "swift-version" for swiftVersion; each key here must
// match the one the decoder below reads.
nlohmann::ordered_json Communication::toJson() const {
  return JsonObjectWriter()
      .add("type", type)
      .add("callId", callId)
      .add("sdp", sdp)
      .add("remoteParty", remoteParty)
      .add("remoteAddress", remoteAddress)
      .add("displayName", displayName)
      .add("code", code)
      .add("errorType", errorType)
      .add("reasonPhrase", reasonPhrase)
      .add("swift-version", swiftVersion)
      .add("candidate", candidate)
      .add("sdpMLineIndex", sdpMLineIndex)
      .add("sdpMid", sdpMid)
      .addEach("iceServers", iceServers, &CallConfig::toJson)
      .add("provisionalCallId", provisionalCallId)
      .add("provisionalStatus", provisionalStatus)
      .add("provisionalReason", provisionalReason)
      .take();
}

// dump() without an indent argument produces compact text.
std::string Communication::encode() const { return toJson().dump(); }

Communication Communication::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value, "Communication");
  Communication record;
  record.type = reader.string("type");
  record.callId = reader.string("callId");
  record.sdp = reader.string("sdp");
  record.remoteParty = reader.string("remoteParty");
  record.remoteAddress = reader.string("remoteAddress");
  record.displayName = reader.string("displayName");
  record.code = reader.string("code");
  record.errorType = reader.string("errorType");
  record.reasonPhrase = reader.string("reasonPhrase");
  record.swiftVersion = reader.string("swift-version");
  record.candidate = reader.string("candidate");
  // Read as text, matching the builder, which writes the index with std::to_string.
  record.sdpMLineIndex = reader.string("sdpMLineIndex");
  record.sdpMid = reader.string("sdpMid");
  // Each element goes through CallConfig::fromJson, so a single undecodable ICE server entry fails
  // the whole record.
  record.iceServers = reader.objects("iceServers", &CallConfig::fromJson);
  record.provisionalCallId = reader.string("provisionalCallId");
  // The only integer field among the call record's keys.
  record.provisionalStatus = reader.integer("provisionalStatus");
  record.provisionalReason = reader.string("provisionalReason");
  return record;
}

}  // namespace KorveliOS
