// Small stateless services of the phone and the calls: whether the camera and the microphone may
// be used, whether a call with given media directions may go ahead, the logging of permission
// answers, and the audio and video SSRCs named in an SDP text. Any thread; nothing throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <KorveliOS/ZIVMediaDirection.h>

namespace KorveliOS {

class SDPHelper {
 public:
  SDPHelper() = delete;

  static bool isCameraAvailable();
  static bool isMicrophoneAvailable();
  // False when a direction sends a medium whose device may not be used. The microphone is asked
  // whatever the audio direction; the camera whatever the video direction, once audio passed.
  static bool canCallProceed(ZIVMediaDirection audio, ZIVMediaDirection video);
  // Asks for audio access, then video access, as told; the answers are only logged.
  static void requestMicrophoneAndCameraPermission(bool audio, bool video);
  // Appends the first SSRC that carries a cname of each audio ("audio", "0") and video ("video",
  // "1") media section of `sdp` to `audio` and `video`.
  static void parseSSRCs(std::string_view sdp, std::vector<std::string>& audio, std::vector<std::string>& video);
};

// Whether a direction sends its medium (sendOnly or sendAndReceive).
constexpr bool sends(ZIVMediaDirection direction) noexcept {
  return direction == ZIVMediaDirection::sendOnly || direction == ZIVMediaDirection::sendAndReceive;
}

// Whether a direction lets the remote side's medium in (receiveOnly or sendAndReceive).
constexpr bool receives(ZIVMediaDirection direction) noexcept {
  return direction == ZIVMediaDirection::sendAndReceive || direction == ZIVMediaDirection::receiveOnly;
}

}  // namespace KorveliOS
