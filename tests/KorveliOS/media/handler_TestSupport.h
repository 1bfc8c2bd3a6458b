// What the media handler's tests share: a call stand-in that records what the handler tells it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "media/WebRTCHandler.h"
#include "support/ProtocolFakes.h"

namespace testsupport {

// Events: "sdp <offer|answer>", "candidate <line>", "failure <code>", "localStream",
// "remoteStream", "ssrcs <audio,...> <video,...>", "quality <score>", "zeroAudio", "zeroVideo",
// "settings <camera>".
class RecordingHandlerDelegate final : public KorveliOS::WebRTCHandlerDelegate {
 public:
  explicit RecordingHandlerDelegate(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  asio::awaitable<void> sessionDescriptionCreated(std::optional<KorveliOS::RTCSessionDescription> description) override;
  asio::awaitable<void> gotLocalICECandidate(std::optional<KorveliOS::RTCIceCandidate> candidate) override;
  void onZeroAudioInput() override { log_->add("zeroAudio"); }
  void onZeroVideoPacketsSent() override { log_->add("zeroVideo"); }
  asio::awaitable<void> notifyPhoneOfSettingsChange(std::shared_ptr<const KorveliOS::ZIVVideoCaptureSetting> settings,
                                                    platform::CaptureDevicePosition camera) override;
  asio::awaitable<void> notifyCallFailure(KorveliOS::ZIVClientCallErrorCode error) override;
  asio::awaitable<void> notifyDidAddLocalMediaStream() override;
  asio::awaitable<void> notifyDidAddRemoteMediaStream() override;
  asio::awaitable<void> notifyDidReceiveSSRCs(std::vector<std::string> audio, std::vector<std::string> video) override;
  asio::awaitable<void> inboundQualityChanged(std::int64_t quality) override;

  // The SDP of each description handed over, and the candidates, in order.
  std::vector<KorveliOS::RTCSessionDescription> descriptions() const;
  std::vector<KorveliOS::RTCIceCandidate> candidates() const;

 private:
  std::shared_ptr<EventLog> log_;
  mutable std::mutex mutex_;
  std::vector<KorveliOS::RTCSessionDescription> descriptions_;
  std::vector<KorveliOS::RTCIceCandidate> candidates_;
};

// The events of `log` that start with `prefix`.
std::vector<std::string> eventsStartingWith(const EventLog& log, const std::string& prefix);

}  // namespace testsupport
