// The kit's side of a call: its signalling state, its media handler and status machine, the
// protocol handler's view of it, its media handler's delegate, and its internal delegate.
//
// Signalling state is read and written on KorvelTransportActor only. The public properties are
// also read and written from the application's thread, under the call's mutex.
//
// The records of one call run in the call's own task, in arrival order, so that an application
// callback that takes its time holds up only this call's later records. Ending the call cancels
// what that task awaits of the application.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include <KorveliOS/ZIVClientCall.h>
#include <KorveliOS/ZIVClientCallErrorCode.h>
#include <KorveliOS/ZIVMediaDirection.h>
#include <platform/CaptureDevice.h>
#include <platform/Logger.h>
#include <platform/NotificationCenter.h>
#include <platform/View.h>

#include "calls/CallStatusMachine.h"
#include "calls/KorvelClientCallDelegate.h"
#include "calls/SessionDescriptionRewrite.h"
#include "media/WebRTCHandler.h"
#include "protocol/GatewayProtocolHandlerCall.h"
#include "protocol/OfferTypeMachine.h"
#include "runtime/DeliverEvent.h"
#include "runtime/WeakTask.h"
#include "runtime/ZIVClientMediaNegotiationPhase.h"
#include "video/VirtualBackgroundDelegate.h"

namespace KorveliOS {

class ZIVClientPhone;

class ZIVClientCall::Impl final : public GatewayProtocolHandlerCall,
                                  public WebRTCHandlerDelegate,
                                  public KorvelClientCallDelegate {
 public:
  using Job = std::function<asio::awaitable<void>()>;

  // Makes a call in status setup on KorvelTransportActor (the machine attached, the call
  // listening for the application's foreground and background notifications, the media handler's
  // delegate). `sdpHandler` may be none when the kit has no media engine.
  static asio::awaitable<std::shared_ptr<ZIVClientCall>> make(std::string callId, std::weak_ptr<ZIVClientPhone> phone,
                                                              std::shared_ptr<WebRTCHandler> sdpHandler,
                                                              std::shared_ptr<OfferTypeMachine> offerTypeMachine);
  static Impl& of(ZIVClientCall& call) { return *call.impl_; }
  // The call as the protocol handler sees it: shares the call's ownership.
  static std::shared_ptr<GatewayProtocolHandlerCall> asProtocolCall(const std::shared_ptr<ZIVClientCall>& call);

  Impl(ZIVClientCall& owner, std::string callId, std::shared_ptr<WebRTCHandler> sdpHandler,
       std::shared_ptr<OfferTypeMachine> offerTypeMachine);
  ~Impl() override;

  // The public call; none while it is being destroyed.
  std::shared_ptr<ZIVClientCall> owner() const { return owner_.weak_from_this().lock(); }
  const platform::Logger& logger() const noexcept { return logger_; }

  // --- Public properties (any thread).
  std::string callIdValue() const;
  void setCallId(std::string callId);
  std::string remoteAddress() const;
  void setRemoteAddress(std::string address);
  std::string remoteDisplayName() const;
  ZIVClientCallStatus status() const;
  void setStatus(ZIVClientCallStatus status);
  bool hasRemoteAudio() const;
  bool hasRemoteVideo() const;
  std::shared_ptr<ZIVClientCallDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<ZIVClientCallDelegate>& delegate);
  std::shared_ptr<platform::View> remoteView() const;
  // Stores the view; with `handOver`, a view (not none) is then shown by the media handler.
  void setRemoteView(std::shared_ptr<platform::View> view, bool handOver);

  // --- Internal state, on KorvelTransportActor.
  const std::shared_ptr<CallStatusMachine>& statusMachine() const noexcept { return callStatusMachine_; }
  const std::shared_ptr<WebRTCHandler>& sdpHandler() const noexcept { return sdpHandler_; }
  std::shared_ptr<ZIVClientPhone> phone() const { return phone_.lock(); }
  void clearPhone() { phone_.reset(); }
  std::weak_ptr<KorvelClientCallDelegate> korvelDelegate() const { return korvelDelegate_; }
  ZIVClientMediaNegotiationPhase mediaNegotiationPhase() const noexcept { return mediaNegotiationPhase_; }
  void setMediaNegotiationPhase(ZIVClientMediaNegotiationPhase phase) noexcept { mediaNegotiationPhase_ = phase; }
  bool signallingIsOngoing() const noexcept { return signallingIsOngoing_; }
  void setSignallingIsOngoing(bool ongoing) noexcept { signallingIsOngoing_ = ongoing; }
  ZIVMediaDirection currentAudioDir() const noexcept { return currentAudioDir_; }
  ZIVMediaDirection currentVideoDir() const noexcept { return currentVideoDir_; }
  // The directions the call was dialled with; its first offer uses them.
  ZIVMediaDirection dialledAudio() const noexcept { return dialledAudio_; }
  ZIVMediaDirection dialledVideo() const noexcept { return dialledVideo_; }
  void setDialledDirections(ZIVMediaDirection audio, ZIVMediaDirection video) noexcept {
    dialledAudio_ = audio;
    dialledVideo_ = video;
    dialled_ = true;
  }
  // True for a call this phone dialled (its directions set), false for one a "CONNECT" made.
  bool dialled() const noexcept { return dialled_; }
  // The ICE servers the call's media has from the gateway's call configurations: those the phone
  // made it with, then its own configuration's.
  const std::vector<RTCIceServer>& iceServers() const noexcept { return iceServers_; }
  void setIceServers(std::vector<RTCIceServer> servers) { iceServers_ = std::move(servers); }
  // The local-video switch the application asked for while there was no media to switch.
  std::optional<bool> videoMuted() const noexcept { return videoMuted_; }
  platform::CaptureDevicePosition camera() const noexcept { return camera_; }
  bool holding() const noexcept { return holding_; }
  // The background given while the call had no preview renderer, kept for the next one.
  const std::shared_ptr<platform::Image>& virtualBackgroundImage() const noexcept { return virtualBackgroundImage_; }
  VirtualBackgroundMode virtualBackgroundMode() const noexcept { return virtualBackgroundMode_; }
  std::string incomingSDP() const { return incomingSDP_; }
  // True while the status comes before inCall.
  bool isBeforeInCall() const noexcept;

  // --- The call's own task.
  // Runs `job` after the call's earlier jobs, in the call's task on KorvelTransportActor.
  void enqueue(Job job);
  // Resumes every delivery of this call that awaits the application's completion; from then on
  // the call's deliveries do not wait for completions (the call is ending).
  void cancelPending() { pending_.cancelAll(true); }
  // True once the call's end has started.
  bool isEnding() const noexcept { return ending_; }
  PendingCompletions& pending() noexcept { return pending_; }

  // --- Operations.
  // The first offer with the given directions (the dial's, or an answer's).
  asio::awaitable<void> createOffer(ZIVMediaDirection audio, ZIVMediaDirection video);
  // The gateway's answer to this call's offer; false when it answers no outstanding offer and is
  // ignored.
  asio::awaitable<bool> answerReceived(std::string sdp);
  // The gateway's offer: a new incoming call keeps it and starts alerting; a call past setup
  // answers it at once.
  asio::awaitable<void> processReceivedOfferSPD(std::string sdp, bool silently, bool wasSendingAudio,
                                                bool willSendAudio, bool wasSendingVideo, bool willSendVideo);
  // The application's answer, on KorvelTransportActor: the permission check, the end of the other
  // calls, then the answer (or the offer the gateway asked for).
  asio::awaitable<void> answerCall(ZIVMediaDirection audio, ZIVMediaDirection video);
  void setMediaNegotiationPhaseAndAddress(ZIVClientMediaNegotiationPhase phase, std::string address) {
    mediaNegotiationPhase_ = phase;
    setRemoteAddress(std::move(address));
  }
  // The offer the gateway asked for within the call: both media offered, the local track of a
  // medium the application does not send switched off before the offer goes out.
  asio::awaitable<void> offerWithinCall();
  // Starts the end in the call's task and returns; see ZIVClientCall::end(). A failure ends the
  // call whatever its status (except ended), whether or not the phone still holds it.
  void startEnd(bool failure = false);
  // Lets go of a call that was made and never handed on: its machine lets go of it, and it of
  // its phone.
  void drop();
  // A failure of the call: the application hears of it (when the call has its internal delegate)
  // and the call ends in any case.
  asio::awaitable<void> failed(ZIVClientCallErrorCode error);
  // Hold and resume, in the call's task.
  asio::awaitable<void> holdOnActor();
  asio::awaitable<void> resumeOnActor();
  // Shows the local preview in `view` (through the media handler), after a geometry update.
  asio::awaitable<void> attachPreviewView(std::shared_ptr<platform::View> view);
  asio::awaitable<void> setPreviewViewMirrored(bool mirrored);
  // Switches the camera when the camera may be used.
  asio::awaitable<void> setCamera(platform::CaptureDevicePosition position);
  // The kit-made views, the capture session, picture in picture and the virtual background
  // (ZIVClientCall's operations), on KorvelTransportActor.
  asio::awaitable<std::shared_ptr<platform::View>> remoteBufferView();
  asio::awaitable<std::shared_ptr<platform::View>> localBufferView();
  asio::awaitable<void> removeBufferView();
  asio::awaitable<void> removeLocalBufferView();
  asio::awaitable<std::shared_ptr<platform::CaptureSession>> captureSession();
  asio::awaitable<void> setPipController(std::shared_ptr<platform::PictureInPictureController> controller);
  asio::awaitable<void> feedBackgroundImage(std::shared_ptr<platform::Image> image, VirtualBackgroundMode mode);
  asio::awaitable<void> removeBackgroundImage();
  // The local media switches, each in a task of its own.
  void enableLocalAudio(bool enabled);
  void enableLocalVideo(bool enabled);
  // Sets hasRemoteAudio and hasRemoteVideo from the media lines of `sdp`.
  RTCSessionDescription updateRemoteMediaFlags(const std::string& sdp);

  // --- GatewayProtocolHandlerCall.
  std::string callId() const override { return callIdValue(); }
  void setRemoteDisplayName(std::string displayName) override;
  std::shared_ptr<GatewayProtocolHandlerCallStatusMachine> callStatusMachine() const override;
  asio::awaitable<void> notifyRemoteDisplayNameChange(std::string displayName) override;
  void receivedRemoteICECandidate(const RTCIceCandidate& candidate) override;

  // --- WebRTCHandlerDelegate.
  asio::awaitable<void> sessionDescriptionCreated(std::optional<RTCSessionDescription> description) override;
  asio::awaitable<void> gotLocalICECandidate(std::optional<RTCIceCandidate> candidate) override;
  void onZeroAudioInput() override;
  void onZeroVideoPacketsSent() override;
  asio::awaitable<void> notifyPhoneOfSettingsChange(std::shared_ptr<const ZIVVideoCaptureSetting> settings,
                                                    platform::CaptureDevicePosition camera) override;
  // The handler's notices share their names with the events of the internal event sink.
  using KorvelClientCallDelegate::notifyCallFailure;
  using KorvelClientCallDelegate::notifyRemoteDisplayNameChange;
  using KorvelClientCallDelegate::notifyDidAddLocalMediaStream;
  using KorvelClientCallDelegate::notifyDidAddRemoteMediaStream;
  using KorvelClientCallDelegate::notifyDidReceiveSSRCs;
  asio::awaitable<void> notifyCallFailure(ZIVClientCallErrorCode error) override;
  asio::awaitable<void> notifyDidAddLocalMediaStream() override;
  asio::awaitable<void> notifyDidAddRemoteMediaStream() override;
  asio::awaitable<void> notifyDidReceiveSSRCs(std::vector<std::string> audio, std::vector<std::string> video) override;
  asio::awaitable<void> inboundQualityChanged(std::int64_t quality) override;
  // The last inbound quality score passed to the application (0 when the call is made).
  std::int64_t lastInboundStreamQualityScore() const noexcept { return lastInboundStreamQualityScore_; }

  // --- What the status machine calls.
  void startListeningForInterruptions();
  void stopListeningForInterruptions();

 private:
  asio::awaitable<void> runJobs(std::shared_ptr<ZIVClientCall> keep);
  asio::awaitable<void> endNow();
  // True when the permission check lets the answer go on (the other calls are being ended);
  // otherwise the call is ending.
  asio::awaitable<bool> setupAnswer(ZIVMediaDirection audio, ZIVMediaDirection video);
  asio::awaitable<void> answerInCallOffer(ZIVMediaDirection audio, ZIVMediaDirection video, std::string sdp);
  // The remote description is set: the candidates kept until now reach the media handler, in order.
  void remoteDescriptionSet();
  // The offer and answer exchange is over (phase back to noPhase): a hold or resume asked for
  // during it runs now, in the call's task.
  void negotiationEnded();
  // The status test of hold and resume; logs the refusal.
  bool mayHoldOrResume(std::string_view refusal) const;
  // Rewrites the local SDP and sends it as the phase says.
  asio::awaitable<void> iceCandidateGatheringDidComplete(RTCSessionDescription description);
  void startVideoTask();
  void startDelegateTask();
  // The handler's delegate link: this call, sharing the call's ownership.
  std::weak_ptr<WebRTCHandlerDelegate> asHandlerDelegate();

  ZIVClientCall& owner_;
  platform::Logger logger_;

  mutable std::mutex mutex_;  // guards the public properties below
  std::string callId_;
  std::string remoteAddress_;
  std::string remoteDisplayName_;
  ZIVClientCallStatus status_ = ZIVClientCallStatus::setup;
  bool hasRemoteAudio_ = true;
  bool hasRemoteVideo_ = true;
  std::weak_ptr<ZIVClientCallDelegate> delegate_;
  std::shared_ptr<platform::View> remoteView_;

  std::atomic<bool> videoDucked_{false};
  std::optional<bool> videoMuted_;
  platform::CaptureDevicePosition camera_ = platform::CaptureDevicePosition::front;
  ZIVMediaDirection currentAudioDir_ = ZIVMediaDirection::none;
  ZIVMediaDirection currentVideoDir_ = ZIVMediaDirection::none;
  ZIVMediaDirection lastOfferHadAudioDir_ = ZIVMediaDirection::none;
  ZIVMediaDirection lastOfferHadVideoDir_ = ZIVMediaDirection::none;
  ZIVMediaDirection initialAudioDirChoice_ = ZIVMediaDirection::none;
  ZIVMediaDirection initialVideoDirChoice_ = ZIVMediaDirection::none;
  ZIVMediaDirection dialledAudio_ = ZIVMediaDirection::none;
  ZIVMediaDirection dialledVideo_ = ZIVMediaDirection::none;
  bool dialled_ = false;
  std::weak_ptr<ZIVClientPhone> phone_;
  std::shared_ptr<WebRTCHandler> sdpHandler_;
  bool holding_ = false;
  std::int64_t lastInboundStreamQualityScore_ = 0;
  // A hold or resume asked for during an offer and answer exchange; the latest wins.
  enum class QueuedOffer { hold, resume };
  std::optional<QueuedOffer> queuedOffer_;
  // The virtual background: the preview renderer that applies it, or what waits for one.
  std::weak_ptr<VirtualBackgroundDelegate> virtualBackgroundDelegate_;
  std::shared_ptr<platform::Image> virtualBackgroundImage_;
  VirtualBackgroundMode virtualBackgroundMode_ = VirtualBackgroundMode::image;
  bool signallingIsOngoing_ = false;
  std::shared_ptr<CallStatusMachine> callStatusMachine_;
  std::shared_ptr<OfferTypeMachine> offerTypeMachine_;
  std::string incomingSDP_;
  std::vector<RTCIceServer> iceServers_;
  // The last offer this call sent, as it went on the wire.
  std::string sentOfferSDP_;
  // How the answers of this call, sent or received, left its media lines; a hold or resume
  // offer (made while reofferKeepsDeclinedLines_) keeps off the lines they left off.
  sdp::LineStates answeredLines_;
  bool reofferKeepsDeclinedLines_ = false;
  ZIVClientMediaNegotiationPhase mediaNegotiationPhase_ = ZIVClientMediaNegotiationPhase::noPhase;
  std::weak_ptr<KorvelClientCallDelegate> korvelDelegate_;
  // Set when end() starts: a second end() does nothing.
  bool ending_ = false;

  // Local media to switch off before the next local description goes out: media that a new
  // description brings in and the application does not send.
  bool muteAudioBeforeSending_ = false;
  bool muteVideoBeforeSending_ = false;
  // Remote candidates that came before the remote description, kept in arrival order.
  bool hasRemoteDescription_ = false;
  std::vector<RTCIceCandidate> keptRemoteCandidates_;

  std::deque<Job> jobs_;
  bool running_ = false;
  PendingCompletions pending_;

  platform::NotificationCenter::Observation foregroundObservation_;
  platform::NotificationCenter::Observation backgroundObservation_;
  std::vector<platform::NotificationCenter::Observation> interruptionObservations_;
};

// Starts `work(call)` on KorvelTransportActor in a task that holds the call weakly.
template <class Work>
void startCallTask(const std::weak_ptr<ZIVClientCall>& weak, const platform::Logger& logger, Work work) {
  startWeakTask(weak, logger, std::move(work), "Call task");
}

}  // namespace KorveliOS
