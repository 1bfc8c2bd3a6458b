// The video formats of a session description: what an offer lists on each video line.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace platform::gst {

// One video format: its encoding name, the payload type it is written with when the description
// does not have it yet, and its format parameters.
struct SdpVideoCodec {
  std::string name;
  int payload = 96;
  std::map<std::string, std::string> parameters;
};

// Whether a format of `name` with `parameters` is the same codec as `codec`: the same name
// (in any case) and, for H264, the same profile and packetization mode.
bool sameVideoCodec(const SdpVideoCodec& codec, const std::string& name,
                    const std::map<std::string, std::string>& parameters);

// `sdp` with the video lines i for which lines[i] is true listing `codecs` in that order: a
// codec already there keeps its payload type, the others take their own when no line of the
// description uses it and a free one otherwise, with the feedback lines of the line's first
// format. Formats of the line that are none of `codecs` follow them.
std::string withVideoCodecs(const std::string& sdp, const std::vector<bool>& lines,
                            const std::vector<SdpVideoCodec>& codecs);

// `sdp` with the media lines i for which refused[i] is true refused: port 0, and their mids out
// of the bundle groups.
std::string withRefusedLines(const std::string& sdp, const std::vector<bool>& refused);

}  // namespace platform::gst
