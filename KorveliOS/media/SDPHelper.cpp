/*
 * Answers device and SDP questions with free functions over the platform's capture-device API.
 * Availability goes through isAvailable, which logs a refusal, and canCallProceed combines the two
 * answers with the directions. parseSSRCs splits the SDP into media sections and those into ssrc
 * attribute lines with splitAt, working on views of the caller's text.
 */
#include "media/SDPHelper.h"

#include <platform/CaptureDevice.h>

#include "runtime/Labels.h"

namespace KorveliOS {
namespace {

platform::Logger helperLogger() { return componentLogger("SDPHelper"); }

bool isAvailable(platform::MediaType type, const char* missingText) {
  // A platform that gives no authorization answer counts every device as available.
  if (!platform::CaptureDevice::answersAuthorizationStatus()) return true;
  if (platform::CaptureDevice::authorizationStatus(type) == platform::AuthorizationStatus::authorized) return true;
  helperLogger().info(missingText);
  return false;
}

// The pieces of `text` split at every occurrence of `separator` (the separator dropped).
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator) {
  // For example, "a\nm=b\nm=c" split at "\nm=" gives "a", "b" and "c". A text without the
  // separator gives itself, and a trailing separator adds an empty last piece.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t found = text.find(separator); found != std::string_view::npos; found = text.find(separator, start)) {
    pieces.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

bool SDPHelper::isCameraAvailable() { return isAvailable(platform::MediaType::video, "Camera not available"); }

bool SDPHelper::isMicrophoneAvailable() { return isAvailable(platform::MediaType::audio, "Microphone not available"); }

bool SDPHelper::canCallProceed(ZIVMediaDirection audio, ZIVMediaDirection video) {
  // The microphone is queried before the direction is checked, so its refusal is logged even for
  // calls that only receive audio.
  const bool microphone = isMicrophoneAvailable();
  if (sends(audio) && !microphone) {
    helperLogger().info("Microphone not available for audio call");
    return false;
  }
  const bool camera = isCameraAvailable();
  if (sends(video) && !camera) {
    helperLogger().info("Camera not available for video call");
    return false;
  }
  return true;
}

void SDPHelper::requestMicrophoneAndCameraPermission(bool audio, bool video) {
  // Without an authorization answer, nothing is requested and nothing is logged.
  if (!platform::CaptureDevice::answersAuthorizationStatus()) return;
  auto answer = [](const char* prefix) {
    return [prefix](bool granted) { helperLogger().info(std::string(prefix) + (granted ? "true" : "false")); };
  };
  if (audio)
    platform::CaptureDevice::requestAccess(platform::MediaType::audio, answer("request access for audio granted = "));
  if (video)
    platform::CaptureDevice::requestAccess(platform::MediaType::video, answer("request access for video granted = "));
}

void SDPHelper::parseSSRCs(std::string_view sdp, std::vector<std::string>& audio, std::vector<std::string>& video) {
  // The first piece is the session part before any media line, skipped by starting at index 1.
  // Each later piece begins just after "m=", with the media name.
  const std::vector<std::string_view> sections = splitAt(sdp, "\nm=");
  for (std::size_t index = 1; index < sections.size(); ++index) {
    const std::string_view section = sections[index];
    const bool isAudio = section.starts_with("audio") || section.starts_with("0");
    const bool isVideo = section.starts_with("video") || section.starts_with("1");
    if (!isAudio && !isVideo) continue;
    const std::vector<std::string_view> ssrcLines = splitAt(section, "\na=ssrc:");
    for (std::size_t line = 1; line < ssrcLines.size(); ++line) {
      if (ssrcLines[line].find("cname:") == std::string_view::npos) continue;
      // A line "\na=ssrc:1234 cname:abc" leaves "1234 cname:abc" after the split, and the part
      // before " cname:" is the SSRC, 1234.
      const std::string ssrc(splitAt(ssrcLines[line], " cname:").front());
      (isAudio ? audio : video).push_back(ssrc);
      // Only the first SSRC that carries a cname is taken from each section.
      break;
    }
  }
}

}  // namespace KorveliOS
