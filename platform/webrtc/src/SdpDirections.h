// The media directions of a session description: read per media line, and written back. The
// engine keeps webrtcbin's transceivers as first negotiated and carries the directions asked for
// in the descriptions it hands out and takes, so these texts are rewritten both ways.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <platform/webrtc/RTCRtpTransceiver.h>

namespace platform::gst {

using Direction = RTCRtpTransceiverDirection;

bool sends(Direction direction);
bool receives(Direction direction);
Direction directionOf(bool send, bool receive);
// What the other side does: send and receive swapped.
Direction reversed(Direction direction);
// Only what both allow.
Direction intersected(Direction a, Direction b);
const char* sdpName(Direction direction);

// One media line of a description.
struct SdpMediaLine {
  bool media = false;  // audio or video, not switched off (port 0)
  bool rejected = false;  // audio or video switched off (port 0)
  std::string mid;
  Direction direction = Direction::sendRecv;  // without an attribute: send and receive
};
std::vector<SdpMediaLine> sdpMediaLines(const std::string& sdp);
// `sdp` with the direction of each media line i replaced by directions[i] (none: kept as it is).
std::string withSdpDirections(const std::string& sdp, const std::vector<std::optional<Direction>>& directions);

// The local description as peers are to read it: each media line i that sends names its
// stream and track (`a=msid:<stream> <track>`, also on its "a=ssrc" lines) as streams[i] has
// them, a line that does not send names none, and no format parameter is written twice.
struct SdpStream {
  std::string stream;
  std::string track;
};
std::string withLocalStreams(const std::string& sdp, const std::vector<std::optional<SdpStream>>& streams);

// A remote description with one set of ICE credentials per bundle: every line of the first
// `a=group:BUNDLE` takes those of the line whose mid comes first there (the transport the lines
// share); the other lines keep theirs.
std::string withBundleCredentials(const std::string& sdp);
// For each media line, the line whose transport it uses: the bundle's first line for the lines
// of the first `a=group:BUNDLE`, itself otherwise.
std::vector<int> transportLines(const std::string& sdp);

}  // namespace platform::gst
