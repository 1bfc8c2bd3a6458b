// What calls use of the media engine: one media handler per call, made with its peer connection
// from the STUN servers, the TURN servers and the device information. The call is the handler's
// delegate (held weakly) and hears of local descriptions, local candidates, missing media and
// camera changes through it.
//
// Every operation runs on KorvelTransportActor unless it says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <KorveliOS/ZIVAudioDeviceManager.h>
#include <KorveliOS/ZIVClientCallErrorCode.h>
#include <KorveliOS/ZIVMediaDirection.h>
#include <KorveliOS/ZIVVideoCapture.h>
#include <platform/CaptureDevice.h>
#include <platform/View.h>

#include "protocol/IceTypes.h"
#include "video/PreviewBufferView.h"
#include "video/SampleBufferView.h"
#include "video/ZIVDeviceInfo.h"

namespace KorveliOS {

// A session description: its type and its SDP text, which reads back unchanged.
struct RTCSessionDescription {
  enum class Type { offer, answer };
  Type type = Type::offer;
  std::string sdp;
};

class WebRTCHandlerDelegate {
 public:
  virtual ~WebRTCHandlerDelegate() = default;

  // A new local offer or answer was set as the local description (also when setting it failed,
  // after the handler logged the failure); none when there is nothing to send.
  virtual asio::awaitable<void> sessionDescriptionCreated(std::optional<RTCSessionDescription> description) = 0;
  // The peer connection gathered a local candidate.
  virtual asio::awaitable<void> gotLocalICECandidate(std::optional<RTCIceCandidate> candidate) = 0;
  // The statistics found no microphone input, no video packets sent. On the statistics' executor.
  virtual void onZeroAudioInput() = 0;
  virtual void onZeroVideoPacketsSent() = 0;
  // The capture camera changed to `camera`, capturing at `settings`.
  virtual asio::awaitable<void> notifyPhoneOfSettingsChange(std::shared_ptr<const ZIVVideoCaptureSetting> settings,
                                                            platform::CaptureDevicePosition camera) = 0;

  // Notices for the application, which the call passes on through its internal event sink (and
  // drops while it has none).
  // An offer or answer could not be made, or a remote answer was refused: the call fails.
  virtual asio::awaitable<void> notifyCallFailure(ZIVClientCallErrorCode /*error*/) { co_return; }
  virtual asio::awaitable<void> notifyDidAddLocalMediaStream() { co_return; }
  virtual asio::awaitable<void> notifyDidAddRemoteMediaStream() { co_return; }
  // The SSRCs of a remote description, audio then video.
  virtual asio::awaitable<void> notifyDidReceiveSSRCs(std::vector<std::string> /*audio*/,
                                                      std::vector<std::string> /*video*/) {
    co_return;
  }
  // The statistics' inbound quality score of this interval; the call tells the application when
  // it differs from the last one told.
  virtual asio::awaitable<void> inboundQualityChanged(std::int64_t /*quality*/) { co_return; }
};

class WebRTCHandler {
 public:
  virtual ~WebRTCHandler() = default;

  std::weak_ptr<WebRTCHandlerDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<WebRTCHandlerDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<ZIVAudioDeviceManager> audioDeviceManager() const { return audioDeviceManager_; }
  void setAudioDeviceManager(std::shared_ptr<ZIVAudioDeviceManager> manager) {
    audioDeviceManager_ = std::move(manager);
  }

  // Adds the ICE servers of the call's own configuration to the peer connection's; called before
  // the call's offer or answer is made.
  virtual void addIceServers(const std::vector<RTCIceServer>& servers) = 0;

  // --- Offer and answer.
  // Sets up the local tracks for the directions, creates an offer, sets it as the local
  // description and hands it to the delegate. Failures are logged and reported through the call.
  virtual asio::awaitable<void> retrieveSDPOffer(ZIVMediaDirection audio, ZIVMediaDirection video) = 0;
  // The same for an answer to the remote offer `offerSDP`; throws what a step threw.
  virtual asio::awaitable<void> retrieveSDPAnswer(std::string offerSDP, ZIVMediaDirection audio,
                                                  ZIVMediaDirection video) = 0;
  // Sets `sdp` as the remote answer; a failure is logged and handled inside.
  virtual asio::awaitable<void> answerReceived(std::string sdp) = 0;
  // Adds a remote candidate to the peer connection.
  virtual void receivedRemoteICECandidate(const RTCIceCandidate& candidate) = 0;
  // Closes the peer connection and releases the media; no media is sent afterwards.
  virtual asio::awaitable<void> terminateStreaming() = 0;

  // --- Local media.
  virtual void setAudioEnabled(bool enabled) = 0;
  // Switch the local audio, video tracks; false when the peer connection has no transceivers
  // yet (nothing switched).
  virtual asio::awaitable<bool> setAudioTracksEnabled(bool enabled) = 0;
  virtual asio::awaitable<bool> setLocalVideoEnabled(bool enabled) = 0;

  // --- Capture and views.
  // The resolution the handler captures at.
  virtual ZIVVideoCapture videoResolution() const = 0;
  virtual void updateCaptureSettings(const ZIVVideoCaptureSetting& settings) = 0;
  // Switches the capture camera; the delegate then hears the new settings.
  virtual asio::awaitable<void> setCamera(platform::CaptureDevicePosition position) = 0;
  virtual asio::awaitable<void> setPreviewMirrored(bool mirrored) = 0;
  // Shows the local preview, the remote video in the application's view (through the local,
  // remote video renderer; nothing when the handler has none yet).
  virtual asio::awaitable<void> attachLocalView(std::shared_ptr<platform::View> view) = 0;
  virtual asio::awaitable<void> attachRemoteView(std::shared_ptr<platform::View> view) = 0;

  // --- Kit-made views. The call stores a new view in the handler (on the main actor) and then
  // hands it over: its renderer is added to the remote, local video track now, or once the track
  // exists.
  virtual asio::awaitable<void> remoteBufferView(std::shared_ptr<SampleBufferView> view) = 0;
  virtual asio::awaitable<void> localBufferView(std::shared_ptr<PreviewBufferView> view) = 0;
  // Detaches the latest kit-made remote view's renderer and drops the view; nothing without one.
  virtual asio::awaitable<void> removeRemoteBufferView() = 0;
  // Detaches the kit-made preview's renderer, stops its preview and drops the view; nothing
  // without one.
  virtual asio::awaitable<void> removeLocalBufferView() = 0;

  // The latest kit-made remote and preview views (any thread).
  std::shared_ptr<SampleBufferView> sampleBufferView() const {
    std::lock_guard lock(viewMutex_);
    return sampleBufferView_;
  }
  void setSampleBufferView(std::shared_ptr<SampleBufferView> view) {
    std::lock_guard lock(viewMutex_);
    sampleBufferView_ = std::move(view);
  }
  std::shared_ptr<PreviewBufferView> previewBufferView() const {
    std::lock_guard lock(viewMutex_);
    return previewBufferView_;
  }
  void setPreviewBufferView(std::shared_ptr<PreviewBufferView> view) {
    std::lock_guard lock(viewMutex_);
    previewBufferView_ = std::move(view);
  }
  bool hasPreviewBufferView() const { return previewBufferView() != nullptr; }

 private:
  std::weak_ptr<WebRTCHandlerDelegate> delegate_;
  std::shared_ptr<ZIVAudioDeviceManager> audioDeviceManager_;
  mutable std::mutex viewMutex_;
  std::shared_ptr<SampleBufferView> sampleBufferView_;
  std::shared_ptr<PreviewBufferView> previewBufferView_;
};

// Makes a call's media handler together with its peer connection; cannot fail.
using WebRTCHandlerFactory = std::function<asio::awaitable<std::shared_ptr<WebRTCHandler>>(
    std::vector<std::string> stunServers, std::vector<RTCIceServer> turnServers,
    std::shared_ptr<ZIVDeviceInfoIos> deviceInfo)>;

}  // namespace KorveliOS
