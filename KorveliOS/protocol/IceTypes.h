// Value holders for the ICE candidate and ICE server values that the signalling protocol carries.
// The media engine adapts them to and from its own objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KorveliOS {

// One ICE candidate: its candidate line, the index of the media line it belongs to and the media
// stream identification, when it has one.
struct RTCIceCandidate {
  std::string sdp;
  std::int32_t sdpMLineIndex = 0;
  std::optional<std::string> sdpMid;
};

// One ICE (STUN or TURN) server: its URLs, user name and credential.
struct RTCIceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  friend bool operator==(const RTCIceServer&, const RTCIceServer&) = default;
};

}  // namespace KorveliOS
