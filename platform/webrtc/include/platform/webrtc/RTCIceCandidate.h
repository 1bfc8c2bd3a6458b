// Stands for the WebRTC framework's ICE candidate: one candidate line with the media line it
// belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

class RTCIceCandidate {
 public:
  RTCIceCandidate(std::string sdp, std::int32_t sdpMLineIndex, std::optional<std::string> sdpMid)
      : sdp_(std::move(sdp)), sdpMLineIndex_(sdpMLineIndex), sdpMid_(std::move(sdpMid)) {}

  // The candidate line, "candidate:..." without "a=".
  const std::string& sdp() const noexcept { return sdp_; }
  std::int32_t sdpMLineIndex() const noexcept { return sdpMLineIndex_; }
  const std::optional<std::string>& sdpMid() const noexcept { return sdpMid_; }
  // "RTCIceCandidate:\n<mid>\n<index>\n<line>", as the framework prints a candidate.
  std::string description() const;

 private:
  std::string sdp_;
  std::int32_t sdpMLineIndex_;
  std::optional<std::string> sdpMid_;
};

}  // namespace platform
