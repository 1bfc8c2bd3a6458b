// Stands for the WebRTC framework's transceivers with their senders and receivers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <platform/webrtc/RTCMediaStreamTrack.h>

namespace platform {

enum class RTCRtpMediaType { audio = 0, video = 1, data = 2, unsupported = 3 };
enum class RTCRtpTransceiverDirection { sendRecv = 0, sendOnly = 1, recvOnly = 2, inactive = 3, stopped = 4 };

class RTCRtpSender {
 public:
  explicit RTCRtpSender(std::shared_ptr<RTCMediaStreamTrack> track) : track_(std::move(track)) {}
  std::shared_ptr<RTCMediaStreamTrack> track() const;
  void setTrack(std::shared_ptr<RTCMediaStreamTrack> track);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RTCMediaStreamTrack> track_;
};

class RTCRtpReceiver {
 public:
  explicit RTCRtpReceiver(std::shared_ptr<RTCMediaStreamTrack> track) : track_(std::move(track)) {}
  // The remote track; it exists from the transceiver's creation.
  const std::shared_ptr<RTCMediaStreamTrack>& track() const noexcept { return track_; }

 private:
  std::shared_ptr<RTCMediaStreamTrack> track_;
};

class RTCRtpTransceiver {
 public:
  RTCRtpTransceiver(RTCRtpMediaType mediaType, std::shared_ptr<RTCRtpSender> sender,
                    std::shared_ptr<RTCRtpReceiver> receiver, RTCRtpTransceiverDirection direction)
      : mediaType_(mediaType), sender_(std::move(sender)), receiver_(std::move(receiver)), direction_(direction) {}

  RTCRtpMediaType mediaType() const noexcept { return mediaType_; }
  const std::shared_ptr<RTCRtpSender>& sender() const noexcept { return sender_; }
  const std::shared_ptr<RTCRtpReceiver>& receiver() const noexcept { return receiver_; }
  // Empty until a description has given the transceiver its media line.
  std::optional<std::string> mid() const;
  // The direction asked for: the next offer or answer carries it (an answer no more than the
  // offer allows), and the media follows it once that exchange is complete.
  RTCRtpTransceiverDirection direction() const;
  void setDirection(RTCRtpTransceiverDirection direction);

  // Used by the media engine.
  void setMid(std::string mid);

 private:
  RTCRtpMediaType mediaType_;
  std::shared_ptr<RTCRtpSender> sender_;
  std::shared_ptr<RTCRtpReceiver> receiver_;
  mutable std::mutex mutex_;
  std::optional<std::string> mid_;
  RTCRtpTransceiverDirection direction_;
};

}  // namespace platform
