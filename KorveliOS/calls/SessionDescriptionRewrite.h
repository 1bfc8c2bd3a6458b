// The rewrites a call makes to its local SDP before sending it. Plain string code, line by line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <KorveliOS/ZIVVideoCapture.h>

namespace KorveliOS::sdp {

// Whether the SDP has an audio ("m=audio", "m=0") or video ("m=video", "m=1") media line text.
bool hasAudio(std::string_view sdp) noexcept;
bool hasVideo(std::string_view sdp) noexcept;

// Whether the SDP has a media line of `kind` ("audio", "video") that is not switched off (port 0).
bool hasOpenMediaLine(std::string_view sdp, std::string_view kind);

// How an answer left each media line, by position: open, switched off (port 0), or inactive
// where its offer was not (a medium the answer declined).
enum class LineState { open, rejected, inactive };
using LineStates = std::vector<LineState>;

// The states `answer` gives the lines of `offer`, from `before`: a line the offer made inactive
// (a hold) keeps its state. With no offer, only the lines switched off are found.
LineStates answeredLines(std::string_view answer, std::string_view offer = {}, const LineStates& before = {});

// `sdp` with each line that `states` names switched off (port 0) or made inactive.
std::string keepDeclinedLines(std::string_view sdp, const LineStates& states);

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
