// The media handler of a call over the WebRTC framework: one peer connection per call, made with
// the handler and never replaced, the local audio track and the local video track fed by the
// capture controller's file capturer, the two video renderers and the buffer views waiting in
// their queues for a track, the offers and answers the call exchanges, trickled ICE candidates both ways,
// the packet statistics, and the tear-down.
//
// The handler's state lives on KorvelTransportActor; its peer connection reports its events there
// too. It reaches its call only through the weak delegate, and after terminateStreaming() not at
// all.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <platform/Logger.h>
#include <platform/NotificationCenter.h>
#include <platform/webrtc/RTCConfiguration.h>
#include <platform/webrtc/RTCFileVideoCapturer.h>
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "media/PacketStatisticsGenerator.h"
#include "media/WebRTCHandler.h"
#include "media/ZIVCaptureController.h"
#include "media/ZIVVideoRenderer.h"
#include "video/RenderViewJobQueue.h"

namespace KorveliOS {

// Posted on the default notification centre when a handler is made while the application is
// active, so that handlers still waiting to make their renderers make them now.
inline constexpr const char* kMediaHandlerApplicationActiveNotification = "KorveliOSMediaHandlerApplicationActive";
// The application's own notification that it became active; the kit observes it and never posts it.
inline constexpr const char* kApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";

class WebRTCHandlerImpl final : public WebRTCHandler,
                                public platform::RTCPeerConnectionDelegate,
                                public PacketStatisticsGeneratorDelegate,
                                public std::enable_shared_from_this<WebRTCHandlerImpl> {
 public:
  struct Options {
    // Makes the peer connection and the local media; the process-wide factory when empty.
    std::shared_ptr<platform::RTCPeerConnectionFactory> factory;
    // The local addresses ICE gathers on; every address of the host but loopback ones when empty.
    std::vector<std::string> localAddresses;
  };

  // A handler with its peer connection; throws ZIVClientErrors::peerConnectionIsNil when none
  // can be made.
  static asio::awaitable<std::shared_ptr<WebRTCHandlerImpl>> make(std::vector<std::string> stunServers,
                                                                  std::vector<RTCIceServer> turnServers,
                                                                  std::shared_ptr<ZIVDeviceInfoIos> deviceInfo,
                                                                  Options options = {});
  // The one factory of the process, made on first use with the kit's encoder factory.
  static std::shared_ptr<platform::RTCPeerConnectionFactory> peerConnectionFactory();
  // The process's camera records: the first front (and back) camera that a handler's creation
  // found, each empty until then and fixed after.
  struct CameraRecords {
    std::string frontCameraName;
    std::string frontCameraUniqueID;
    std::string backCameraName;
    std::string backCameraUniqueID;
  };
  static CameraRecords cameraRecords();
  // The camera discovery of every creation: lists the front cameras on the media engine's
  // thread, logs each and fills the records, on KorvelTransportActor.
  static asio::awaitable<void> cameraSetUp();
  // The ICE servers a handler's configuration gets: one per STUN URL, then the TURN servers.
  static std::vector<platform::RTCIceServer> iceServers(const std::vector<std::string>& stunServers,
                                                        const std::vector<RTCIceServer>& turnServers);

  ~WebRTCHandlerImpl() override;

  // --- WebRTCHandler.
  void addIceServers(const std::vector<RTCIceServer>& servers) override;
  asio::awaitable<void> retrieveSDPOffer(ZIVMediaDirection audio, ZIVMediaDirection video) override;
  asio::awaitable<void> retrieveSDPAnswer(std::string offerSDP, ZIVMediaDirection audio,
                                          ZIVMediaDirection video) override;
  asio::awaitable<void> answerReceived(std::string sdp) override;
  void receivedRemoteICECandidate(const RTCIceCandidate& candidate) override;
  asio::awaitable<void> terminateStreaming() override;
  void setAudioEnabled(bool enabled) override { audioEnabled_.store(enabled); }
  asio::awaitable<bool> setAudioTracksEnabled(bool enabled) override;
  asio::awaitable<bool> setLocalVideoEnabled(bool enabled) override;
  ZIVVideoCapture videoResolution() const override { return videoResolution_.load(); }
  void updateCaptureSettings(const ZIVVideoCaptureSetting& settings) override;
  asio::awaitable<void> setCamera(platform::CaptureDevicePosition position) override;
  asio::awaitable<void> setPreviewMirrored(bool mirrored) override;
  asio::awaitable<void> attachLocalView(std::shared_ptr<platform::View> view) override;
  asio::awaitable<void> attachRemoteView(std::shared_ptr<platform::View> view) override;
  asio::awaitable<void> remoteBufferView(std::shared_ptr<SampleBufferView> view) override;
  asio::awaitable<void> localBufferView(std::shared_ptr<PreviewBufferView> view) override;
  asio::awaitable<void> removeRemoteBufferView() override;
  asio::awaitable<void> removeLocalBufferView() override;

  // --- Read by tests and the example client (on KorvelTransportActor).
  const std::shared_ptr<platform::RTCPeerConnection>& peerConnection() const noexcept { return peerConnection_; }
  std::shared_ptr<platform::RTCVideoTrack> localVideoTrack() const;
  std::shared_ptr<platform::RTCVideoTrack> remoteVideoTrack() const;
  std::shared_ptr<PacketStatisticsGenerator> statisticsGenerator() const { return statisticsGenerator_; }
  std::shared_ptr<ZIVVideoRenderer> localVideoRenderer() const;
  std::shared_ptr<ZIVVideoRenderer> remoteVideoRenderer() const;
  std::shared_ptr<ZIVCaptureController> captureController() const { return captureController_; }
  // Buffer views waiting for the local, respectively remote, video track.
  std::size_t queuedPreviewViews() const { return previewBufferJobQueue_.count(); }
  std::size_t queuedSampleViews() const { return sampleBufferJobQueue_.count(); }
  bool renderersNeedInit() const noexcept { return renderersNeedInit_.load(); }
  platform::CaptureDevicePosition capturingFrontCamera() const noexcept { return capturingFrontCamera_; }
  bool preferPreviewMirrored() const noexcept { return preferPreviewMirrored_; }

  // --- RTCPeerConnectionDelegate (on KorvelTransportActor).
  void peerConnectionDidChangeSignalingState(platform::RTCPeerConnection& peerConnection,
                                             platform::RTCSignalingState state) override;
  void peerConnectionDidAddStream(platform::RTCPeerConnection& peerConnection,
                                  std::shared_ptr<platform::RTCMediaStream> stream) override;
  void peerConnectionDidRemoveStream(platform::RTCPeerConnection& peerConnection,
                                     std::shared_ptr<platform::RTCMediaStream> stream) override;
  void peerConnectionShouldNegotiate(platform::RTCPeerConnection& peerConnection) override;
  void peerConnectionDidChangeIceConnectionState(platform::RTCPeerConnection& peerConnection,
                                                 platform::RTCIceConnectionState state) override;
  void peerConnectionDidChangeIceGatheringState(platform::RTCPeerConnection& peerConnection,
                                                platform::RTCIceGatheringState state) override;
  void peerConnectionDidGenerateIceCandidate(platform::RTCPeerConnection& peerConnection,
                                             const platform::RTCIceCandidate& candidate) override;
  void peerConnectionDidRemoveIceCandidates(platform::RTCPeerConnection& peerConnection,
                                            const std::vector<platform::RTCIceCandidate>& candidates) override;
  void peerConnectionDidOpenDataChannel(platform::RTCPeerConnection& peerConnection,
                                        std::shared_ptr<platform::RTCDataChannel> dataChannel) override;
  bool peerConnectionDidStartReceivingOnTransceiver(platform::RTCPeerConnection& peerConnection,
                                                    std::shared_ptr<platform::RTCRtpTransceiver> transceiver) override;

  // --- PacketStatisticsGeneratorDelegate (called on PacketStatisticsActor).
  asio::awaitable<void> inboundQualityChanged(std::int64_t quality) override;
  asio::awaitable<void> zeroAudioInputDetected() override;
  asio::awaitable<void> zeroVideoPacketsDetected() override;

  struct Private;
  WebRTCHandlerImpl(Private, std::shared_ptr<platform::RTCPeerConnectionFactory> factory,
                    std::shared_ptr<platform::RTCPeerConnection> peerConnection,
                    platform::RTCConfiguration configuration, std::shared_ptr<ZIVDeviceInfoIos> deviceInfo);

 private:
  // The call, unless the streams have been torn down.
  std::shared_ptr<WebRTCHandlerDelegate> callDelegate() const;

  // --- Negotiation.
  asio::awaitable<void> didCreateSessionDescription(std::optional<platform::RTCSessionDescription> description);
  void didSetSessionDescription();
  asio::awaitable<void> reportSSRCs(std::string sdp);
  asio::awaitable<std::optional<platform::RTCSessionDescription>> offerPeerConnection(platform::RTCMediaConstraints c);
  asio::awaitable<std::optional<platform::RTCSessionDescription>> answerPeerConnection(platform::RTCMediaConstraints c);
  asio::awaitable<void> setLocalDescription(platform::RTCSessionDescription description);
  asio::awaitable<void> setRemoteDescription(platform::RTCSessionDescription description);

  // --- Local media.
  asio::awaitable<void> setupMedia(ZIVMediaDirection audio, ZIVMediaDirection video);
  asio::awaitable<void> setAudioTrack(ZIVMediaDirection audio);
  asio::awaitable<void> setVideoTrack(ZIVMediaDirection video);
  std::shared_ptr<platform::RTCVideoTrack> createLocalVideoTrack();
  // Switches the local tracks of `kind`; false when the connection has no transceivers yet.
  bool setTracksEnabled(bool enabled, const std::string& kind);
  // The remote video track: the receiver track of the first video transceiver.
  void lookUpRemoteVideoTrack();
  // Looks the remote video track up, attaches the queued remote views and shows it in the
  // remote renderer.
  asio::awaitable<void> remoteVideoTrackChanged();
  // Mirrors the local render view when mirroring is wanted and the front camera is in use.
  asio::awaitable<void> applyPreviewMirroring();
  void makeRenderers();
  // Attaches a buffer view to the remote or local video track, or queues it until the track comes;
  // the view it replaces in `attached` stops rendering and leaves `queue`.
  asio::awaitable<void> attachBufferView(std::shared_ptr<VideoRenderingView> view,
                                         std::shared_ptr<VideoRenderingView>& attached, RenderViewJobQueue& queue,
                                         bool remote);
  void releaseMediaResources();

  // --- Tasks started by peer-connection events.
  asio::awaitable<void> announceRemoteMediaStream();
  asio::awaitable<void> logLocalDescription();
  // ICE reached failed: the call is told of a call failure.
  asio::awaitable<void> reportIceFailure();
  asio::awaitable<void> forwardLocalCandidate(platform::RTCIceCandidate candidate);
  asio::awaitable<void> streamRemoved(std::shared_ptr<platform::RTCMediaStream> stream);
  asio::awaitable<void> zeroAudioOnActor();
  asio::awaitable<void> zeroVideoOnActor();
  asio::awaitable<void> qualityOnActor(std::int64_t quality);

  void applicationDidBecomeActive();

  platform::Logger logger_;
  std::shared_ptr<platform::RTCPeerConnectionFactory> factory_;
  std::shared_ptr<platform::RTCPeerConnection> peerConnection_;
  platform::RTCConfiguration configuration_;
  std::shared_ptr<ZIVDeviceInfoIos> deviceInfo_;
  std::atomic<ZIVVideoCapture> videoResolution_{ZIVVideoCapture::resolutionAuto};
  std::int64_t videoFrameRate_ = 0;
  // Guards the tracks, read by tests and the example from other threads, and the renderers, which
  // the application-state handlers make on the thread that posts.
  mutable std::mutex trackMutex_;
  std::shared_ptr<platform::RTCVideoTrack> remoteVideoTrack_;
  std::shared_ptr<platform::RTCVideoTrack> localVideoTrack_;
  std::shared_ptr<ZIVVideoRenderer> localVideoRenderer_;
  std::shared_ptr<ZIVVideoRenderer> remoteVideoRenderer_;
  // What the remote renderer was last given, so that a look-up finding the same track adds nothing.
  std::shared_ptr<ZIVVideoRenderer> shownRemoteRenderer_;
  std::shared_ptr<platform::RTCVideoTrack> shownRemoteTrack_;
  std::shared_ptr<ZIVCaptureController> captureController_;
  RenderViewJobQueue previewBufferJobQueue_;
  RenderViewJobQueue sampleBufferJobQueue_;
  // The buffer views this handler attached or queued last: a view replacing one detaches it.
  std::shared_ptr<VideoRenderingView> attachedPreviewView_;
  std::shared_ptr<VideoRenderingView> attachedSampleView_;
  std::shared_ptr<PacketStatisticsGenerator> statisticsGenerator_;
  std::atomic<bool> sent_{false};
  std::atomic<bool> audioEnabled_{true};
  std::atomic<bool> videoEnabled_{true};
  std::atomic<bool> terminated_{false};
  bool preferPreviewMirrored_ = true;
  platform::CaptureDevicePosition capturingFrontCamera_ = platform::CaptureDevicePosition::front;
  std::atomic<bool> renderersNeedInit_{false};
  platform::NotificationCenter::Observation kitActiveObservation_;
  platform::NotificationCenter::Observation applicationActiveObservation_;
};

// The phone's default media engine: each call gets a WebRTCHandlerImpl.
WebRTCHandlerFactory makeWebRTCHandlerFactory(WebRTCHandlerImpl::Options options = {});
// When `factory` makes handlers on the process's media engine, starts the engine's set-up and its
// preparation for calls on the engine's thread, ahead of the first call; returns at once.
void prepareMediaEngine(const WebRTCHandlerFactory& factory);

}  // namespace KorveliOS
