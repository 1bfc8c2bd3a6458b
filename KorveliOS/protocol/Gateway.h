// The session-level wire record ("INITIALISE", "PONG", "CAPABILITIES", "MULTIPART" outbound;
// "PING", "INITIALISATION_SUCCESS", "INITIALISATION_ERROR", "SYSTEM_FAILURE", "MULTIPART"
// inbound) and the capabilities object that "CAPABILITIES" carries.
//
// Records are aggregates: make one with designated initialisers, naming only the fields the
// message uses (`Gateway{.type = "PONG"}`); every other field stays absent. The coding rules
// are those of protocol/JsonCoding.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/UUID.h"

namespace KorveliOS {

struct Capability {
  std::optional<bool> requiresTrickleIce{};                           // "requires-trickle-ice"
  std::optional<std::vector<std::string>> availableMediaTransports{};  // "available-media-transports"
  std::optional<std::string> clientVersion{};                         // "client-version"
  std::optional<std::string> userAgent{};                             // "user-agent"
  std::optional<bool> supportsRenegotiation{};                        // "supports-renegotiation"
  std::optional<bool> supportsBundle{};                               // "supports-bundle"
  std::optional<std::string> clientName{};                            // "client-name"

  nlohmann::ordered_json toJson() const;
  // Throws DecodingError.
  static Capability fromJson(const nlohmann::json& value);
};

struct Gateway {
  // Stays inside the process: a fresh random UUID for every record made or decoded, drawn when
  // first read; never coded.
  LazyUUID id{};
  std::optional<std::string> type{};                                  // "type"
  std::optional<std::int64_t> swiftVersion{};                         // "swift-version"
  std::optional<std::int64_t> pingInterval{};                         // "pingInterval"
  std::optional<std::vector<std::string>> availableMediaTransports{};  // "available-media-transports"
  std::optional<std::string> userAgent{};                             // "user-agent"
  std::optional<std::int64_t> multipartID{};                          // "multipartID"
  std::optional<std::int64_t> finalMultipartID{};                     // "finalMultipartID"
  std::optional<std::string> content{};                               // "content"
  std::optional<Capability> capabilities{};                           // "capabilities"

  nlohmann::ordered_json toJson() const;
  // Compact JSON text of the record. Throws nlohmann::json::type_error for text that is not UTF-8.
  std::string encode() const;
  // Throws DecodingError.
  static Gateway fromJson(const nlohmann::json& value);
};

}  // namespace KorveliOS
