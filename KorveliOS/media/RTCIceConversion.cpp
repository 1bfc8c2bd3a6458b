/*
 * Copies ICE candidates field by field between the protocol's plain structs and the framework's
 * types. It also builds framework ICE servers from the protocol's list, keeping its order.
 */
#include "media/RTCIceConversion.h"

namespace KorveliOS {

platform::RTCIceCandidate toFramework(const RTCIceCandidate& candidate) {
  return platform::RTCIceCandidate(candidate.sdp, candidate.sdpMLineIndex, candidate.sdpMid);
}

RTCIceCandidate fromFramework(const platform::RTCIceCandidate& candidate) {
  return RTCIceCandidate{candidate.sdp(), candidate.sdpMLineIndex(), candidate.sdpMid()};
}

std::vector<platform::RTCIceServer> toFramework(const std::vector<RTCIceServer>& servers) {
  std::vector<platform::RTCIceServer> out;
  out.reserve(servers.size());
  for (const auto& server : servers) out.emplace_back(server.urls, server.username, server.credential);
  return out;
}

}  // namespace KorveliOS
