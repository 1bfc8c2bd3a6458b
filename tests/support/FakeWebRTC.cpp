/*
 * Implements a scripted peer connection and the factory that makes it. Each asynchronous operation
 * records a call string, takes the next queued Result for its Operation kind (or a success
 * fallback) and posts its completion to the executor given at construction, so a completion never
 * runs inside the caller's stack. Events from the `emit...` methods go through the same executor.
 * One mutex guards all mutable state, and once `close` runs every scripted operation fails and
 * statistics come back empty.
 */
#include "support/FakeWebRTC.h"

#include <asio/post.hpp>

namespace testsupport {

using namespace platform;

FakePeerConnection::FakePeerConnection(RTCConfiguration configuration, asio::any_io_executor executor,
                                       std::weak_ptr<RTCPeerConnectionDelegate> delegate)
    : configuration_(std::move(configuration)), executor_(std::move(executor)), delegate_(std::move(delegate)) {}

// Results queue per operation in FIFO order: scripting two offer errors A then B makes the first
// offer fail with A, the second with B, and the third fall back to success.
void FakePeerConnection::script(Operation operation, Result result) {
  std::lock_guard lock(mutex_);
  scripts_[operation].push_back(std::move(result));
}

// Offer and answer share this body and differ only in type; lines end in CRLF as SDP requires.
RTCSessionDescription FakePeerConnection::description(RTCSdpType type) {
  return RTCSessionDescription(type,
                               "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                               "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio0\r\na=rtpmap:111 OPUS/48000/2\r\n"
                               "a=ssrc:1111 cname:fake\r\n"
                               "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video1\r\na=rtpmap:96 VP8/90000\r\n"
                               "a=ssrc:2222 cname:fake\r\n");
}

// A closed connection fails every operation with a fixed error and leaves the queue untouched. An
// empty queue yields `fallback`: a generated description for offer and answer, an empty Result
// (success with nothing to deliver) for the rest.
FakePeerConnection::Result FakePeerConnection::next(Operation operation, Result fallback) {
  std::lock_guard lock(mutex_);
  if (closed_) return Result{std::nullopt, std::string("The peer connection is closed")};
  auto& queue = scripts_[operation];
  if (queue.empty()) return fallback;
  auto result = std::move(queue.front());
  queue.pop_front();
  return result;
}

// Callers record before trying the operation, so a call that fails or meets a closed connection
// still appears in `calls()`.
void FakePeerConnection::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// The task holds only a weak reference, so a connection dropped before the task runs is skipped,
// not kept alive. The delegate is looked up when the task runs, so a delegate replaced or released
// meanwhile decides who hears the event. Because this needs `weak_from_this`, a connection not
// owned by a shared_ptr never delivers events.
void FakePeerConnection::event(std::function<void(RTCPeerConnectionDelegate&, RTCPeerConnection&)> call) {
  asio::post(executor_, [weak = weak_from_this(), call = std::move(call)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate()) call(*delegate, *self);
  });
}

void FakePeerConnection::emitSignalingState(RTCSignalingState state) {
  event([state](auto& delegate, auto& connection) { delegate.peerConnectionDidChangeSignalingState(connection, state); });
}
void FakePeerConnection::emitIceGatheringState(RTCIceGatheringState state) {
  event([state](auto& delegate, auto& connection) {
    delegate.peerConnectionDidChangeIceGatheringState(connection, state);
  });
}
void FakePeerConnection::emitIceConnectionState(RTCIceConnectionState state) {
  event([state](auto& delegate, auto& connection) {
    delegate.peerConnectionDidChangeIceConnectionState(connection, state);
  });
}
void FakePeerConnection::emitIceCandidate(const RTCIceCandidate& candidate) {
  event([candidate](auto& delegate, auto& connection) {
    delegate.peerConnectionDidGenerateIceCandidate(connection, candidate);
  });
}
void FakePeerConnection::emitAddStream(std::shared_ptr<RTCMediaStream> stream) {
  event([stream](auto& delegate, auto& connection) { delegate.peerConnectionDidAddStream(connection, stream); });
}
void FakePeerConnection::emitRemoveStream(std::shared_ptr<RTCMediaStream> stream) {
  event([stream](auto& delegate, auto& connection) { delegate.peerConnectionDidRemoveStream(connection, stream); });
}

std::vector<std::string> FakePeerConnection::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<RTCMediaConstraints> FakePeerConnection::lastConstraints() const {
  std::lock_guard lock(mutex_);
  return lastConstraints_;
}

std::optional<RTCSessionDescription> FakePeerConnection::remoteDescription() const {
  std::lock_guard lock(mutex_);
  return remote_;
}

bool FakePeerConnection::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void FakePeerConnection::setDelegate(std::weak_ptr<RTCPeerConnectionDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<RTCPeerConnectionDelegate> FakePeerConnection::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

// Configuration can change only while open and before any description was set; later attempts
// return false and keep the old one.
bool FakePeerConnection::setConfiguration(const RTCConfiguration& configuration) {
  std::lock_guard lock(mutex_);
  if (closed_ || local_ || remote_) return false;
  configuration_ = configuration;
  return true;
}

namespace {
// A Result with no error text gives no error, even when its description is empty too.
std::optional<RTCError> errorOf(const FakePeerConnection::Result& result) {
  return result.error ? std::optional<RTCError>(RTCError(*result.error)) : std::nullopt;
}
}  // namespace

// Constraints are stored before the script is consulted, so `lastConstraints` shows what was asked
// even when the offer fails; offer and answer share this field, so it holds whichever ran last.
void FakePeerConnection::offerAsync(const RTCMediaConstraints& constraints, SessionDescriptionCompletion completion) {
  record("offer");
  {
    std::lock_guard lock(mutex_);
    lastConstraints_ = constraints;
  }
  // The Result is copied into the task; a scripted Result with both fields empty completes with no
  // description and no error.
  auto result = next(Operation::offer, {description(RTCSdpType::offer), std::nullopt});
  asio::post(executor_, [completion = std::move(completion), result] { completion(result.description, errorOf(result)); });
}

void FakePeerConnection::answerAsync(const RTCMediaConstraints& constraints, SessionDescriptionCompletion completion) {
  record("answer");
  {
    std::lock_guard lock(mutex_);
    lastConstraints_ = constraints;
  }
  auto result = next(Operation::answer, {description(RTCSdpType::answer), std::nullopt});
  asio::post(executor_, [completion = std::move(completion), result] { completion(result.description, errorOf(result)); });
}

// The description becomes `local_` only on success, so a failed set keeps the earlier one; once
// any set succeeds, `setConfiguration` refuses.
void FakePeerConnection::setLocalDescriptionAsync(const RTCSessionDescription& description, ErrorCompletion completion) {
  record("setLocal " + std::string(RTCSessionDescription::stringForType(description.type())));
  auto result = next(Operation::setLocal, {});
  if (!result.error) {
    std::lock_guard lock(mutex_);
    local_ = description;
  }
  asio::post(executor_, [completion = std::move(completion), result] { completion(errorOf(result)); });
}

void FakePeerConnection::setRemoteDescriptionAsync(const RTCSessionDescription& description,
                                                   ErrorCompletion completion) {
  record("setRemote " + std::string(RTCSessionDescription::stringForType(description.type())));
  auto result = next(Operation::setRemote, {});
  if (!result.error) {
    std::lock_guard lock(mutex_);
    remote_ = description;
  }
  asio::post(executor_, [completion = std::move(completion), result] { completion(errorOf(result)); });
}

// Only the candidate's SDP line is recorded; nothing is stored, and the scripted result alone
// decides the outcome.
void FakePeerConnection::addIceCandidateAsync(const RTCIceCandidate& candidate, ErrorCompletion completion) {
  record("addCandidate " + candidate.sdp());
  auto result = next(Operation::addCandidate, {});
  asio::post(executor_, [completion = std::move(completion), result] { completion(errorOf(result)); });
}

std::optional<RTCSessionDescription> FakePeerConnection::localDescription() const {
  std::lock_guard lock(mutex_);
  return local_;
}

// Each track gets a send-and-receive transceiver with a new remote track of the same kind,
// numbered by the transceiver count: the first track gives remote0, the second remote1. Any kind
// other than video counts as audio.
std::shared_ptr<RTCRtpSender> FakePeerConnection::addTrack(const std::shared_ptr<RTCMediaStreamTrack>& track,
                                                           const std::vector<std::string>& /*streamIds*/) {
  // A null track returns before recording, so it leaves no trace in `calls()`; a closed connection
  // records the call and then returns null.
  if (!track) return nullptr;
  record("addTrack " + track->trackId());
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  const bool video = track->kind() == kRTCMediaStreamTrackKindVideo;
  std::shared_ptr<RTCMediaStreamTrack> remote;
  if (video) {
    remote = std::make_shared<RTCVideoTrack>(nullptr, "remote" + std::to_string(transceivers_.size()));
  } else {
    remote = std::make_shared<RTCAudioTrack>(nullptr, "remote" + std::to_string(transceivers_.size()));
  }
  auto sender = std::make_shared<RTCRtpSender>(track);
  transceivers_.push_back(std::make_shared<RTCRtpTransceiver>(video ? RTCRtpMediaType::video : RTCRtpMediaType::audio,
                                                              sender, std::make_shared<RTCRtpReceiver>(remote),
                                                              RTCRtpTransceiverDirection::sendRecv));
  return sender;
}

// The matching transceiver stays in the list, its sender detached and direction set to
// receive-only. An unknown sender or one already detached gives false.
bool FakePeerConnection::removeTrack(const std::shared_ptr<RTCRtpSender>& sender) {
  record("removeTrack");
  std::lock_guard lock(mutex_);
  for (const auto& transceiver : transceivers_) {
    if (transceiver->sender() == sender && sender->track()) {
      sender->setTrack(nullptr);
      transceiver->setDirection(RTCRtpTransceiverDirection::recvOnly);
      return true;
    }
  }
  return false;
}

std::vector<std::shared_ptr<RTCRtpTransceiver>> FakePeerConnection::transceivers() const {
  std::lock_guard lock(mutex_);
  return transceivers_;
}

void FakePeerConnection::setStatsReports(std::vector<RTCLegacyStatsReport> reports) {
  std::lock_guard lock(mutex_);
  statsReports_ = std::move(reports);
}

// Track and level are ignored: every request gets a copy of the whole current report list, or an
// empty one once closed.
void FakePeerConnection::statsForTrack(const std::shared_ptr<RTCMediaStreamTrack>& /*track*/,
                                       RTCStatsOutputLevel /*level*/, StatsCompletion completion) {
  record("stats");
  std::vector<RTCLegacyStatsReport> reports;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) reports = statsReports_;
  }
  asio::post(executor_, [completion = std::move(completion), reports = std::move(reports)]() mutable {
    completion(std::move(reports));
  });
}

// Only marks the connection closed; transceivers and descriptions stay, and tasks already posted
// still complete with the results they took.
void FakePeerConnection::close() {
  record("close");
  std::lock_guard lock(mutex_);
  closed_ = true;
}

// Constraints are recorded even when `makesConnections` is false and null is returned. Each
// connection made is kept, in creation order, so it lives at least as long as the factory.
std::shared_ptr<RTCPeerConnection> FakePeerConnectionFactory::peerConnection(
    const RTCConfiguration& configuration, const RTCMediaConstraints& constraints,
    std::weak_ptr<RTCPeerConnectionDelegate> delegate, asio::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  lastConstraints_ = constraints;
  if (!makesConnections) return nullptr;
  auto connection = std::make_shared<FakePeerConnection>(configuration, std::move(executor), std::move(delegate));
  connections_.push_back(connection);
  return connection;
}

std::vector<std::shared_ptr<FakePeerConnection>> FakePeerConnectionFactory::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::optional<RTCMediaConstraints> FakePeerConnectionFactory::lastConstraints() const {
  std::lock_guard lock(mutex_);
  return lastConstraints_;
}

}  // namespace testsupport
