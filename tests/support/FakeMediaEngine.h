// A scripted media engine for call tests: media handlers that produce fixed SDP (CRLF lines, an
// audio and a video section with ssrc and cname lines, directions as asked) and scripted local
// candidates, and write every operation into an EventLog ("media.<operation> <arguments>").
// Also a recording audio device manager.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <KorveliOS/ZIVAudioDeviceManager.h>

#include "media/WebRTCHandler.h"
#include "support/ProtocolFakes.h"

namespace testsupport {

class FakeWebRTCHandler final : public KorveliOS::WebRTCHandler {
 public:
  FakeWebRTCHandler(std::shared_ptr<EventLog> log, std::vector<KorveliOS::RTCIceCandidate> candidates)
      : log_(std::move(log)), candidates_(std::move(candidates)) {}

  // The SDP the handler makes: "v=0" ... with a=<direction> in each media section.
  static std::string sdp(KorveliOS::ZIVMediaDirection audio, KorveliOS::ZIVMediaDirection video);

  // retrieveSDPAnswer throws when set.
  void failAnswers(bool fail) { failAnswers_.store(fail); }
  std::string remoteAnswer() const;
  // Reports a call failure to the handler's delegate, as a failing media engine does (in a task
  // on the kit's transport executor).
  void reportCallFailure();

  asio::awaitable<void> retrieveSDPOffer(KorveliOS::ZIVMediaDirection audio,
                                         KorveliOS::ZIVMediaDirection video) override;
  asio::awaitable<void> retrieveSDPAnswer(std::string offerSDP, KorveliOS::ZIVMediaDirection audio,
                                          KorveliOS::ZIVMediaDirection video) override;
  asio::awaitable<void> answerReceived(std::string sdp) override;
  void receivedRemoteICECandidate(const KorveliOS::RTCIceCandidate& candidate) override;
  void addIceServers(const std::vector<KorveliOS::RTCIceServer>& servers) override;
  asio::awaitable<void> terminateStreaming() override;
  void setAudioEnabled(bool enabled) override;
  asio::awaitable<bool> setAudioTracksEnabled(bool enabled) override;
  asio::awaitable<bool> setLocalVideoEnabled(bool enabled) override;
  KorveliOS::ZIVVideoCapture videoResolution() const override { return resolution_.load(); }
  void updateCaptureSettings(const KorveliOS::ZIVVideoCaptureSetting& settings) override;
  asio::awaitable<void> setCamera(platform::CaptureDevicePosition position) override;
  asio::awaitable<void> setPreviewMirrored(bool mirrored) override;
  asio::awaitable<void> attachLocalView(std::shared_ptr<platform::View> view) override;
  asio::awaitable<void> attachRemoteView(std::shared_ptr<platform::View> view) override;
  asio::awaitable<void> remoteBufferView(std::shared_ptr<KorveliOS::SampleBufferView> view) override;
  asio::awaitable<void> localBufferView(std::shared_ptr<KorveliOS::PreviewBufferView> view) override;
  asio::awaitable<void> removeRemoteBufferView() override;
  asio::awaitable<void> removeLocalBufferView() override;

 private:
  // Hands `description` and then the scripted candidates to the delegate.
  asio::awaitable<void> produce(KorveliOS::RTCSessionDescription description);

  std::shared_ptr<EventLog> log_;
  std::vector<KorveliOS::RTCIceCandidate> candidates_;
  std::atomic<bool> failAnswers_{false};
  std::atomic<bool> hasTransceivers_{false};
  std::atomic<KorveliOS::ZIVVideoCapture> resolution_{KorveliOS::ZIVVideoCapture::resolutionAuto};
  mutable std::mutex mutex_;
  std::string remoteAnswer_;
};

// A media engine: a factory of FakeWebRTCHandler, each given `candidates`, that keeps what it made.
// Writes "media.make stun=<count> turn=<count>".
class FakeMediaEngine {
 public:
  explicit FakeMediaEngine(std::shared_ptr<EventLog> log, std::vector<KorveliOS::RTCIceCandidate> candidates = {});

  KorveliOS::WebRTCHandlerFactory factory();
  std::vector<std::shared_ptr<FakeWebRTCHandler>> handlers() const;
  // The TURN servers each handler was made with, in order.
  std::vector<std::vector<KorveliOS::RTCIceServer>> turnServersSeen() const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeWebRTCHandler>> handlers;
    std::vector<std::vector<KorveliOS::RTCIceServer>> turnServers;
  };
  std::shared_ptr<EventLog> log_;
  std::vector<KorveliOS::RTCIceCandidate> candidates_;
  std::shared_ptr<State> state_;
};

// Writes "audio.setAudioDevice <raw value>" and "audio.releaseAudioSession".
class FakeAudioDeviceManager final : public KorveliOS::ZIVAudioDeviceManager {
 public:
  explicit FakeAudioDeviceManager(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void setAudioDevice(KorveliOS::ZIVAudioDevice device) override;
  void releaseAudioSession() override;
  // Write "audio.<operation>".
  void start() override { log_->add("audio.start"); }
  void stop() override { log_->add("audio.stop"); }
  void refreshSpeakerphoneSetting() override { log_->add("audio.refreshSpeakerphoneSetting"); }
  void setDefaultAudio(KorveliOS::ZIVAudioDevice) override { log_->add("audio.setDefaultAudio"); }
  std::vector<KorveliOS::ZIVAudioDevice> audioDevices() const override { return {}; }
  KorveliOS::ZIVAudioDevice selectedAudioDevice() const override { return KorveliOS::ZIVAudioDevice::none; }

 private:
  std::shared_ptr<EventLog> log_;
};

}  // namespace testsupport
