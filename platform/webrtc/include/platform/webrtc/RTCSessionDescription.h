// Stands for the WebRTC framework's session description: the type and the SDP text of an offer
// or an answer.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

enum class RTCSdpType { offer = 0, prAnswer = 1, answer = 2, rollback = 3 };

class RTCSessionDescription {
 public:
  RTCSessionDescription(RTCSdpType type, std::string sdp) : type_(type), sdp_(std::move(sdp)) {}

  RTCSdpType type() const noexcept { return type_; }
  const std::string& sdp() const noexcept { return sdp_; }

  // "offer", "pranswer", "answer" or "rollback".
  static std::string_view stringForType(RTCSdpType type) noexcept;

 private:
  RTCSdpType type_;
  std::string sdp_;
};

// The error a completion of the framework reports.
class RTCError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace platform
