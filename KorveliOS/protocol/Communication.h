// The call-level wire record (every message about one call, in either direction) and the ICE
// server description that "CALL_CONFIG" carries under "iceServers".
//
// Records are aggregates: make one with designated initialisers, naming only the fields the
// message uses (`Communication{.type = "END", .callId = id}`); every other field stays absent.
// The coding rules are those of protocol/JsonCoding.h; encoding then decoding gives back every
// field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace KorveliOS {

struct CallConfig {
  std::optional<std::string> username{};           // "username"
  std::optional<std::string> credential{};         // "credential": a secret; log only its digest
  std::optional<std::vector<std::string>> urls{};  // "urls"

  nlohmann::ordered_json toJson() const;
  // Throws DecodingError.
  static CallConfig fromJson(const nlohmann::json& value);
};

struct Communication {
  std::optional<std::string> type{};                     // "type"
  std::optional<std::string> callId{};                   // "callId"
  std::optional<std::string> sdp{};                      // "sdp"
  std::optional<std::string> remoteParty{};              // "remoteParty"
  std::optional<std::string> remoteAddress{};            // "remoteAddress"
  std::optional<std::string> displayName{};              // "displayName"
  std::optional<std::string> code{};                     // "code"
  std::optional<std::string> errorType{};                // "errorType"
  std::optional<std::string> reasonPhrase{};             // "reasonPhrase"
  std::optional<std::string> swiftVersion{};             // "swift-version" (a string here)
  std::optional<std::string> candidate{};                // "candidate"
  std::optional<std::string> sdpMLineIndex{};            // "sdpMLineIndex" (decimal text, never a number)
  std::optional<std::string> sdpMid{};                   // "sdpMid"
  std::optional<std::vector<CallConfig>> iceServers{};   // "iceServers"
  std::optional<std::string> provisionalCallId{};        // "provisionalCallId"
  std::optional<std::int64_t> provisionalStatus{};       // "provisionalStatus"
  std::optional<std::string> provisionalReason{};        // "provisionalReason"

  nlohmann::ordered_json toJson() const;
  // Compact JSON text of the record. Throws nlohmann::json::type_error for text that is not UTF-8.
  std::string encode() const;
  // Throws DecodingError.
  static Communication fromJson(const nlohmann::json& value);
};

}  // namespace KorveliOS
