#include "calls/SessionDescriptionRewrite.h"

#include <cctype>

namespace KorveliOS::sdp {
namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool contains(std::string_view text, std::string_view part) noexcept {
  return text.find(part) != std::string_view::npos;
}

// Whether `text` at `at` reads "m=video " without regard to case.
bool videoLineStartsAt(std::string_view text, std::size_t at) noexcept {
  constexpr std::string_view prefix = "m=video ";
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool hasAudio(std::string_view sdp) noexcept { return contains(sdp, "m=audio") || contains(sdp, "m=0"); }
bool hasVideo(std::string_view sdp) noexcept { return contains(sdp, "m=video") || contains(sdp, "m=1"); }

std::string holdRewrite(std::string sdp) {
  if (!hasAudio(sdp) && !hasVideo(sdp)) return sdp;
  replaceAll(sdp, "sendrecv", "inactive");
  replaceAll(sdp, "sendonly", "inactive");
  replaceAll(sdp, "recvonly", "inactive");
  return sdp;
}

std::string appendImageAttribute(std::string sdp, ZIVVideoCapture resolution) {
  const auto [width, height] = ZIVVideoCaptureSetting::sizeForVideoCaptureResolution(resolution);
  if (sdp.ends_with('\n')) {
    if (!sdp.ends_with("\r\n")) sdp.insert(sdp.size() - 1, "\r");
  } else if (!sdp.empty()) {
    sdp += "\r\n";
  }
  sdp += "a=imageattr:* send [x=" + std::to_string(static_cast<long long>(width)) +
         ",y=" + std::to_string(static_cast<long long>(height)) + "] recv [x=640,y=480]\r\n";
  return sdp;
}

std::string ensureZeroPortVideoLine(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  std::size_t at = 0;
  while (at < sdp.size()) {
    // A match may start anywhere in a line and takes the rest of that line.
    if (videoLineStartsAt(sdp, at)) {
      constexpr std::size_t prefixSize = 8;
      out.append(sdp.substr(at, prefixSize));
      at += prefixSize;
      while (at < sdp.size() && sdp[at] >= '0' && sdp[at] <= '9') ++at;
      out += '0';
      while (at < sdp.size() && sdp[at] != '\n' && sdp[at] != '\r') out += sdp[at++];
      continue;
    }
    out += sdp[at++];
  }
  return out;
}

}  // namespace KorveliOS::sdp
