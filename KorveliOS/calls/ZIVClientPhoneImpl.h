// The kit's side of the phone: what the session gives it (the protocol handler, the STUN servers,
// the offer-type machine, the gateway's version), the media engine it makes calls' media handlers
// with, dialling, and the protocol handler's communication delegate.
//
// Phone state is read and written on KorvelTransportActor, except the public properties, which
// the application reads and writes from its own thread under the phone's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <platform/Logger.h>

#include <KorveliOS/ZIVClientPhone.h>

#include "media/WebRTCHandler.h"
#include "protocol/GatewayProtocolHandler.h"
#include "protocol/GatewayProtocolHandlerCommunicationDelegate.h"
#include "protocol/OfferTypeMachine.h"
#include "runtime/DeliverEvent.h"
#include "video/ZIVDeviceInfo.h"

namespace KorveliOS {

class ZIVClientPhone::Impl final : public GatewayProtocolHandlerCommunicationDelegate {
 public:
  // The media handler factory that new phones take: none until the kit has a media engine.
  static WebRTCHandlerFactory defaultMediaHandlerFactory();
  static void setDefaultMediaHandlerFactory(WebRTCHandlerFactory factory);

  // A phone for the session's protocol handler, STUN servers and offer-type machine. The caller
  // makes it the handler's communication delegate (asCommunicationDelegate).
  static std::shared_ptr<ZIVClientPhone> make(std::shared_ptr<GatewayProtocolHandler> protocolHandler,
                                              std::vector<std::string> stunServers,
                                              std::shared_ptr<OfferTypeMachine> offerTypeMachine);
  static Impl& of(ZIVClientPhone& phone) { return *phone.impl_; }
  // The phone as the handler's communication delegate: shares the phone's ownership.
  static std::shared_ptr<GatewayProtocolHandlerCommunicationDelegate> asCommunicationDelegate(
      const std::shared_ptr<ZIVClientPhone>& phone);

  Impl(ZIVClientPhone& owner, std::shared_ptr<GatewayProtocolHandler> protocolHandler,
       std::vector<std::string> stunServers, std::shared_ptr<OfferTypeMachine> offerTypeMachine);

  std::shared_ptr<ZIVClientPhone> owner() const { return owner_.weak_from_this().lock(); }
  const platform::Logger& logger() const noexcept { return logger_; }

  // The gateway's version, copied in by the session at every registration; 0 before.
  std::int64_t swiftVersion() const noexcept { return swiftVersion_.load(std::memory_order_acquire); }
  void setSwiftVersion(std::int64_t version) noexcept { swiftVersion_.store(version, std::memory_order_release); }
  const std::shared_ptr<GatewayProtocolHandler>& protocolHandler() const noexcept { return protocolHandler_; }
  const std::vector<std::string>& stunServers() const noexcept { return stunServers_; }
  const std::shared_ptr<OfferTypeMachine>& offerTypeMachine() const noexcept { return offerTypeMachine_; }
  std::vector<RTCIceServer> turnServers() const;
  // The directions of the last dial.
  ZIVMediaDirection audioDirection() const noexcept { return audioDirection_; }
  ZIVMediaDirection videoDirection() const noexcept { return videoDirection_; }
  platform::CaptureDevicePosition cameraPosition() const;
  void setMediaHandlerFactory(WebRTCHandlerFactory factory);

  // --- Public properties (any thread).
  std::vector<std::shared_ptr<ZIVClientCall>> calls() const;
  std::shared_ptr<ZIVClientPhoneDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<ZIVClientPhoneDelegate>& delegate);
  bool mirrorFrontFacingCameraPreview() const;
  void setMirrorFrontFacingCameraPreview(bool mirror);
  std::shared_ptr<ZIVAudioDeviceManager> audioDeviceManager() const;
  void setAudioDeviceManager(std::shared_ptr<ZIVAudioDeviceManager> manager);
  ZIVVideoCapture preferredCaptureResolution() const;
  void setPreferredCaptureResolution(ZIVVideoCapture resolution);
  std::int64_t preferredCaptureFrameRate() const;
  void setPreferredCaptureFrameRate(std::int64_t frameRate);
  std::shared_ptr<platform::View> previewView() const;
  void setPreviewView(std::shared_ptr<platform::View> view);
  std::shared_ptr<platform::View> remoteView() const;
  void setRemoteView(std::shared_ptr<platform::View> view, bool handOver);
  void setCamera(platform::CaptureDevicePosition position);
  std::optional<ZIVVideoCaptureSettings> recommendedCaptureSettings();
  // The phone's device information; used on KorvelTransportActor.
  const std::shared_ptr<ZIVDeviceInfoIos>& deviceInfo() const noexcept { return deviceInfo_; }
  std::shared_ptr<ZIVClientCall> deprecatedCall() const;

  // --- Dialling.
  // The asynchronous dial; returns the new call or none.
  asio::awaitable<std::shared_ptr<ZIVClientCall>> createCall(std::string address, ZIVMediaDirection audio,
                                                             ZIVMediaDirection video,
                                                             std::shared_ptr<ZIVClientCallDelegate> delegate);
  // The synchronous dial's task, with the permission verdict taken by the caller.
  asio::awaitable<void> createCallWithVerdict(std::string address, ZIVMediaDirection audio, ZIVMediaDirection video,
                                              std::shared_ptr<ZIVClientCallDelegate> delegate, bool verdict);
  asio::awaitable<void> recordDeprecatedCall();

  // --- The calls' side.
  // Sends "END" for `call`, clears its remote view, unlinks it and removes it.
  asio::awaitable<void> endCall(std::shared_ptr<ZIVClientCall> call);
  // Takes out every current call with the call's identifier.
  void remove(const std::shared_ptr<ZIVClientCall>& call);
  // Sends a call's local candidate unless the call is past inCall.
  // `beforeDescription`: the call's "OFFER" or "ANSWER" has not gone out yet.
  asio::awaitable<void> sendICECandidate(std::string callId, RTCIceCandidate candidate, bool beforeDescription = false);
  // Tells the application's delegate that the capture settings changed.
  asio::awaitable<void> notifyPhoneDelegateOfSettings(std::shared_ptr<const ZIVVideoCaptureSetting> settings,
                                                      platform::CaptureDevicePosition camera);
  // After a remote end: audio back to the earpiece, the current calls' remote views cleared.
  void clearCallState();
  // Ends every current call, each first cancelling what its task awaits (the session's stop).
  void endAllCalls();

  // --- GatewayProtocolHandlerCommunicationDelegate.
  std::vector<std::shared_ptr<GatewayProtocolHandlerCall>> currentCalls() const override;
  std::string description() const override;
  asio::awaitable<void> receivedAnswer(std::string sdp, std::string callId) override;
  asio::awaitable<std::shared_ptr<GatewayProtocolHandlerCall>> createIncomingCall(std::string callId) override;
  asio::awaitable<void> receivedErrorForCall(std::string callId, std::string errorType,
                                             std::optional<std::string> reason) override;
  asio::awaitable<void> receivedOfferRequestForCall(std::string callId, std::string caller) override;
  asio::awaitable<void> receivedEndForCall(std::string callId) override;
  asio::awaitable<void> receivedProvisionalResponseForCall(std::string callId, std::int64_t status,
                                                           std::string reason) override;
  asio::awaitable<std::string> receivedOffer(std::string sdp, std::string callId, std::string caller) override;
  asio::awaitable<void> processOffer(std::string callId, std::string sdp) override;
  asio::awaitable<void> receivedCallConfigForCall(std::string callId, std::vector<RTCIceServer> iceServers) override;
  asio::awaitable<std::optional<RTCIceCandidate>> receivedIceCandidateForCall(std::string callId,
                                                                              RTCIceCandidate iceCandidate) override;

 private:
  // A candidate as the log shows it.
  static std::string describe(const RTCIceCandidate& candidate);
  // The first current call with `callId`.
  std::shared_ptr<ZIVClientCall> callWithId(const std::string& callId) const;
  // The dial once the refusal rule let it through (the slot is taken).
  asio::awaitable<std::shared_ptr<ZIVClientCall>> dial(std::string address, ZIVMediaDirection audio,
                                                       ZIVMediaDirection video,
                                                       std::shared_ptr<ZIVClientCallDelegate> delegate, bool verdict);
  // True and the dial slot taken when no call is current or being dialled; otherwise the warning.
  bool takeDialSlot();
  // Waits (up to 5 s) for a current call with `callId`.
  asio::awaitable<std::shared_ptr<ZIVClientCall>> waitForCall(std::string callId);
  asio::awaitable<void> callConfigured(std::string callId, std::vector<RTCIceServer> iceServers);
  // A call with identifier `callId` and its media handler, made with the servers of the last
  // call configuration.
  asio::awaitable<std::shared_ptr<ZIVClientCall>> makeCall(std::string callId);
  asio::awaitable<void> prepareSDPHandlerForOutbound(std::shared_ptr<ZIVClientCall> call);
  asio::awaitable<void> prepareSDPHandlerForInbound(std::shared_ptr<ZIVClientCall> call);
  // Tells the application's phone delegate of a new incoming call.
  asio::awaitable<void> notifyIncomingCall(std::shared_ptr<ZIVClientCall> call);

  // The refusal rule, the permission verdict and the dial, on KorvelTransportActor.
  asio::awaitable<std::shared_ptr<ZIVClientCall>> dialChecked(std::string address, ZIVMediaDirection audio,
                                                              ZIVMediaDirection video,
                                                              std::shared_ptr<ZIVClientCallDelegate> delegate);
  // An "ERROR" for `call`, in the call's task.
  static asio::awaitable<void> handleErrorFor(std::shared_ptr<ZIVClientCall> call, std::string errorType,
                                              std::optional<std::string> reason);

  ZIVClientPhone& owner_;
  platform::Logger logger_;
  std::atomic<std::int64_t> swiftVersion_{0};
  const std::shared_ptr<GatewayProtocolHandler> protocolHandler_;
  const std::shared_ptr<OfferTypeMachine> offerTypeMachine_;
  const std::vector<std::string> stunServers_;
  const std::shared_ptr<ZIVDeviceInfoIos> deviceInfo_;

  mutable std::mutex mutex_;  // guards the fields below
  std::vector<std::shared_ptr<ZIVClientCall>> currentCalls_;
  std::vector<RTCIceServer> turnServers_;
  WebRTCHandlerFactory mediaHandlerFactory_;
  platform::CaptureDevicePosition cameraPosition_ = platform::CaptureDevicePosition::front;
  std::shared_ptr<ZIVClientCall> deprecatedCall_;
  std::weak_ptr<ZIVClientPhoneDelegate> delegate_;
  bool mirrorFrontFacingCameraPreview_ = true;
  // The phone's own manager; the application may replace it.
  std::shared_ptr<ZIVAudioDeviceManager> audioDeviceManager_ = ZIVAudioDeviceManager::make();
  ZIVVideoCapture preferredCaptureResolution_ = ZIVVideoCapture::resolutionAuto;
  std::int64_t preferredCaptureFrameRate_ = 30;
  std::shared_ptr<platform::View> previewView_;
  std::shared_ptr<platform::View> remoteView_;
  ZIVVideoCaptureSettings settings_;

  // On KorvelTransportActor.
  ZIVMediaDirection audioDirection_ = ZIVMediaDirection::none;
  ZIVMediaDirection videoDirection_ = ZIVMediaDirection::none;
  // The offer flags, written by receivedOffer for a call past setup and read by processOffer.
  bool wasSendingAudio_ = false;
  bool wasSendingVideo_ = false;
  bool willSendAudio_ = false;
  bool willSendVideo_ = false;
  // Taken by a dial from its refusal check until its call is current or dropped.
  bool dialling_ = false;
  PendingCompletions pending_;
};

}  // namespace KorveliOS
