// How ICE servers reach webrtcbin: one STUN server, written "stun://host:port", and TURN servers
// written "turn://user:credential@host:port" with user name and credential escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/webrtc/RTCIceServer.h>

namespace platform::gst {

struct IceServerUrls {
  std::optional<std::string> stunServer;
  std::vector<std::string> turnServers;  // carry credentials: never logged
  std::vector<std::string> turnHosts;    // the same servers without credentials, for the log
  std::vector<std::string> unused;       // URLs that cannot be used, for the log
};

IceServerUrls iceServerUrls(const std::vector<RTCIceServer>& servers);

// True when `line` is an ICE candidate line ("candidate:" or "a=candidate:" with the foundation,
// component, transport, priority, address, port, "typ" and a type).
bool isCandidateLine(std::string_view line);

}  // namespace platform::gst
