// The one place where the ICE candidates and servers that the signalling protocol carries meet
// those of the WebRTC framework: the media engine converts them here, both ways.
#pragma once

#include <vector>

#include <platform/webrtc/RTCIceCandidate.h>
#include <platform/webrtc/RTCIceServer.h>

#include "protocol/IceTypes.h"

namespace KorveliOS {

platform::RTCIceCandidate toFramework(const RTCIceCandidate& candidate);
RTCIceCandidate fromFramework(const platform::RTCIceCandidate& candidate);
std::vector<platform::RTCIceServer> toFramework(const std::vector<RTCIceServer>& servers);

}  // namespace KorveliOS
