// The media directions of a session description: read per media line, and written back. The
// engine keeps webrtcbin's transceivers as first negotiated and carries the directions asked for
// in the descriptions it hands out and takes, so these texts are rewritten both ways.
#pragma once

#include <cstddef>
#include <cstdint>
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
  bool video = false;
  std::string mid;
  Direction direction = Direction::sendRecv;  // without an attribute: send and receive
  std::vector<int> payloads;           // its formats' payload types
  std::vector<std::uint32_t> ssrcs;    // the sources its "a=ssrc" lines name
};
std::vector<SdpMediaLine> sdpMediaLines(const std::string& sdp);

// The media line of a received RTP stream, as the descriptions tell it, the way a bundle
// demultiplexes streams that carry no MID: the line of the stream's kind whose "a=ssrc" names its
// SSRC in the remote description, else the one line of its kind in the local description that
// lists its payload type (the payload types the other side sends with are ours). None while
// they cannot tell (no line, or several), so that a stream is never placed on a guess.
std::optional<std::size_t> sdpLineOfStream(const std::string& local, const std::string& remote, bool video,
                                           std::uint32_t ssrc, int payload);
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
