// The rewrites a call makes to its local SDP before sending it. Plain string code, line by line.
#pragma once

#include <string>
#include <string_view>

#include <KorveliOS/ZIVVideoCapture.h>

namespace KorveliOS::sdp {

// Whether the SDP has an audio ("m=audio", "m=0") or video ("m=video", "m=1") media line text.
bool hasAudio(std::string_view sdp) noexcept;
bool hasVideo(std::string_view sdp) noexcept;

// A held call offers every medium as inactive: "sendrecv", then "sendonly", then "recvonly"
// become "inactive" everywhere, when the SDP has a media line.
std::string holdRewrite(std::string sdp);

// Appends "a=imageattr:* send [x=<w>,y=<h>] recv [x=640,y=480]" and CR LF, the send size being
// that of `resolution` (0 x 0 for resolutionAuto). The SDP is first made to end with CR LF, so
// that the line is a line of its own.
std::string appendImageAttribute(std::string sdp, ZIVVideoCapture resolution);

// Sets the port of every video media line ("m=video <port> ...", case-insensitive) to 0 and keeps
// the rest of the line.
std::string ensureZeroPortVideoLine(std::string_view sdp);

}  // namespace KorveliOS::sdp
