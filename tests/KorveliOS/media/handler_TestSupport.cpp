/*
 * Records each call the media handler makes on its delegate as one text event in a shared
 * EventLog, so tests can compare notices in order as plain strings. Session descriptions and local
 * candidates are also kept whole under a mutex, for tests that need their contents. A null
 * description or candidate is dropped with no event and nothing stored.
 */
#include "handler_TestSupport.h"

#include <KorveliOS/RawValue.h>

namespace testsupport {

namespace {
// Joins items with commas and no trailing separator. For example, {"a","b"} gives "a,b", a single
// item stays as it is, and an empty list gives "", so an SSRC event with no audio then shows two
// spaces in a row.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}
}  // namespace

asio::awaitable<void> RecordingHandlerDelegate::sessionDescriptionCreated(
    std::optional<KorveliOS::RTCSessionDescription> description) {
  // A null description leaves no trace, so a test that expects no "sdp" event also sees
  // descriptions() unchanged.
  if (!description) co_return;
  log_->add(std::string("sdp ") + (description->type == KorveliOS::RTCSessionDescription::Type::offer ? "offer" : "answer"));
  std::lock_guard lock(mutex_);
  descriptions_.push_back(std::move(*description));
}

asio::awaitable<void> RecordingHandlerDelegate::gotLocalICECandidate(std::optional<KorveliOS::RTCIceCandidate> candidate) {
  if (!candidate) co_return;
  log_->add("candidate " + candidate->sdp);
  std::lock_guard lock(mutex_);
  candidates_.push_back(std::move(*candidate));
}

asio::awaitable<void> RecordingHandlerDelegate::notifyPhoneOfSettingsChange(
    std::shared_ptr<const KorveliOS::ZIVVideoCaptureSetting>, platform::CaptureDevicePosition camera) {
  log_->add("settings " + std::to_string(static_cast<int>(camera)));
  co_return;
}

asio::awaitable<void> RecordingHandlerDelegate::notifyCallFailure(KorveliOS::ZIVClientCallErrorCode error) {
  log_->add("failure " + std::string(rawValue(error)));
  co_return;
}

asio::awaitable<void> RecordingHandlerDelegate::notifyDidAddLocalMediaStream() {
  log_->add("localStream");
  co_return;
}

asio::awaitable<void> RecordingHandlerDelegate::notifyDidAddRemoteMediaStream() {
  log_->add("remoteStream");
  co_return;
}

asio::awaitable<void> RecordingHandlerDelegate::notifyDidReceiveSSRCs(std::vector<std::string> audio,
                                                                      std::vector<std::string> video) {
  log_->add("ssrcs " + joined(audio) + " " + joined(video));
  co_return;
}

asio::awaitable<void> RecordingHandlerDelegate::inboundQualityChanged(std::int64_t quality) {
  log_->add("quality " + std::to_string(quality));
  co_return;
}

// Returns a copy taken under the lock, so a test can read it while the handler may still be
// delivering.
std::vector<KorveliOS::RTCSessionDescription> RecordingHandlerDelegate::descriptions() const {
  std::lock_guard lock(mutex_);
  return descriptions_;
}

std::vector<KorveliOS::RTCIceCandidate> RecordingHandlerDelegate::candidates() const {
  std::lock_guard lock(mutex_);
  return candidates_;
}

std::vector<std::string> eventsStartingWith(const EventLog& log, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& event : log.events()) {
    if (event.starts_with(prefix)) found.push_back(event);
  }
  return found;
}

}  // namespace testsupport
