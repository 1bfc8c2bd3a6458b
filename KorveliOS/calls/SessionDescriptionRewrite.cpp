/*
 * Inspects and rewrites SDP text line by line. linesOf splits the text while keeping each line's
 * ending, and mediaLines reduces it to one entry per m= section with its kind, zero-port flag and
 * direction. answeredLines turns an answer and an offer into per-section states, which
 * keepDeclinedLines writes back into later SDP by section position. The remaining helpers work on
 * raw substrings.
 */
#include "calls/SessionDescriptionRewrite.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace KorveliOS::sdp {
namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a replacement that contains `from` is not
  // scanned again.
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
  // Expects at to be no more than text.size(); a tail shorter than the prefix cannot match.
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
  }
  return true;
}

// The lines of `sdp` as they are, each with its end.
std::vector<std::string_view> linesOf(std::string_view sdp) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < sdp.size();) {
    // A last line without a newline runs to the end: "a\nb" gives "a\n" and "b". Empty text gives
    // no lines.
    const std::size_t end = std::min(sdp.find('\n', at), sdp.size() - 1) + 1;
    lines.push_back(sdp.substr(at, end - at));
    at = end;
  }
  return lines;
}

// A line without its end.
std::string_view content(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool isDirection(std::string_view line) {
  return line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" || line == "a=inactive";
}

// One media section: its kind, whether its port is 0, and its direction attribute.
struct MediaLine {
  std::string_view kind;
  bool portZero = false;
  std::string_view direction = "a=sendrecv";  // without an attribute: send and receive
};
std::vector<MediaLine> mediaLines(std::string_view sdp) {
  std::vector<MediaLine> media;
  for (const auto line : linesOf(sdp)) {
    const auto text = content(line);
    if (text.starts_with("m=")) {
      const std::size_t kindEnd = std::min(text.find(' '), text.size());
      const std::size_t portAt = std::min(kindEnd + 1, text.size());
      const std::size_t portEnd = std::min(text.find(' ', portAt), text.size());
      // kind is the text between "m=" and the first space, and only a port of exactly "0" counts.
      // So "m=audio 0 RTP/AVP 0" is audio with port zero, while a port of "0/2" is not zero.
      media.push_back({text.substr(2, kindEnd - 2), text.substr(portAt, portEnd - portAt) == "0"});
    } else if (!media.empty() && isDirection(text)) {
      media.back().direction = text;
    }
  }
  return media;
}
}  // namespace

bool hasOpenMediaLine(std::string_view sdp, std::string_view kind) {
  for (const auto& line : mediaLines(sdp)) {
    if (line.kind == kind && !line.portZero) return true;
  }
  return false;
}

LineStates answeredLines(std::string_view answer, std::string_view offer, const LineStates& before) {
  const auto answered = mediaLines(answer);
  const auto offered = mediaLines(offer);
  LineStates states(answered.size(), LineState::open);
  for (std::size_t i = 0; i < answered.size(); ++i) {
    // Sections pair with offer sections by position; an answered section past the offer's count
    // counts as not held.
    const bool held = i < offered.size() && offered[i].direction == "a=inactive";
    if (answered[i].portZero) {
      states[i] = LineState::rejected;
    } else if (held || offer.empty()) {
      // A held offer, or no offer, keeps the earlier state. For example, with before {open,
      // rejected}, no offer and two answered sections with nonzero ports, the result is {open,
      // rejected}.
      states[i] = i < before.size() ? before[i] : LineState::open;
    } else if (answered[i].direction == "a=inactive") {
      states[i] = LineState::inactive;
    }
  }
  return states;
}

std::string keepDeclinedLines(std::string_view sdp, const LineStates& states) {
  std::string out;
  out.reserve(sdp.size());
  std::size_t index = 0;
  LineState state = LineState::open;
  for (const auto line : linesOf(sdp)) {
    const auto text = content(line);
    const auto end = line.substr(text.size());
    if (text.starts_with("m=")) {
      // Sections past the end of states, and lines before the first m= line, stay open.
      state = index < states.size() ? states[index] : LineState::open;
      ++index;
      const std::size_t portAt = std::min(text.find(' '), text.size());
      const std::size_t portEnd = std::min(text.find(' ', portAt + 1), text.size());
      if (state == LineState::rejected && portAt < text.size()) {
        // Only the port field changes: "m=video 9 UDP/TLS/RTP/SAVPF 96" becomes "m=video 0
        // UDP/TLS/RTP/SAVPF 96". An m= line with no space is kept as it is.
        out.append(text.substr(0, portAt + 1)).append("0").append(text.substr(portEnd)).append(end);
        continue;
      }
    } else if (state == LineState::inactive && isDirection(text)) {
      out.append("a=inactive").append(end);
      continue;
    }
    out.append(line);
  }
  return out;
}

// Plain substring tests anywhere in the text, not tied to the start of a line.
bool hasAudio(std::string_view sdp) noexcept { return contains(sdp, "m=audio") || contains(sdp, "m=0"); }
bool hasVideo(std::string_view sdp) noexcept { return contains(sdp, "m=video") || contains(sdp, "m=1"); }

std::string holdRewrite(std::string sdp) {
  if (!hasAudio(sdp) && !hasVideo(sdp)) return sdp;
  // Replaces every occurrence, inside any line, not only in direction attributes.
  replaceAll(sdp, "sendrecv", "inactive");
  replaceAll(sdp, "sendonly", "inactive");
  replaceAll(sdp, "recvonly", "inactive");
  return sdp;
}

std::string appendImageAttribute(std::string sdp, ZIVVideoCapture resolution) {
  const auto [width, height] = ZIVVideoCaptureSetting::sizeForVideoCaptureResolution(resolution);
  // The last line ending becomes CRLF before the attribute is added; empty text gets only the
  // attribute line.
  if (sdp.ends_with('\n')) {
    if (!sdp.ends_with("\r\n")) sdp.insert(sdp.size() - 1, "\r");
  } else if (!sdp.empty()) {
    sdp += "\r\n";
  }
  // With a width of 1280 and a height of 720, this writes "a=imageattr:* send [x=1280,y=720] recv
  // [x=640,y=480]".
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
      // Any digits after the prefix are dropped, so "m=video 9 RTP/AVP" becomes "m=video 0
      // RTP/AVP", and the prefix keeps its original case.
      out += '0';
      while (at < sdp.size() && sdp[at] != '\n' && sdp[at] != '\r') out += sdp[at++];
      continue;
    }
    out += sdp[at++];
  }
  return out;
}

}  // namespace KorveliOS::sdp
