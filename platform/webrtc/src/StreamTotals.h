// The counters of each RTP stream of a connection as totals over the whole call. webrtcbin lists
// a stream only while its packets come (it forgets one some seconds after they stop, as in a
// hold or with the camera switched off) and counts from zero when they come back; the totals
// keep what was counted before and never decrease.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::gst {

// What webrtcbin counts of one RTP stream.
struct RtpCounts {
  std::int64_t packets = 0;
  std::int64_t bytes = 0;
  std::int64_t lost = 0;
  bool operator==(const RtpCounts&) const = default;
};

class StreamTotals {
 public:
  // The stream's totals once `reading` (none when webrtcbin did not list the stream) is taken
  // in. Any thread.
  RtpCounts update(bool sent, std::uint32_t ssrc, const std::optional<RtpCounts>& reading);

 private:
  struct Stream {
    RtpCounts before;  // the totals of the listings that came before this one
    RtpCounts now;     // the largest counts of the listing under way
  };
  std::mutex mutex_;
  std::map<std::pair<bool, std::uint32_t>, Stream> streams_;
};

// Whether each received stream's media still reaches its track or its output: a stream whose
// packets keep arriving, while it is let through, with no decoded frame after them has stalled.
class DecodeWatch {
 public:
  enum class Change { none, stalled, resumed };
  // Packets a stream takes in without a decoded frame before it counts as stalled: about a second
  // of audio, a few seconds of video, well beyond a decoder's wait for its first key frame.
  static constexpr std::int64_t kStalledAfter = 50;

  // Takes in a stream's reading: its packets received and frames decoded so far, and whether its
  // media is let through (a stream held back on purpose, as in a hold, does not stall). Says
  // when the stream stalls and when it decodes again, once each. Any thread.
  Change update(std::uint32_t ssrc, std::int64_t packets, std::uint64_t decoded, bool letThrough);

 private:
  struct Stream {
    std::int64_t packets = 0;   // received when the last frame was decoded, or when let through
    std::uint64_t decoded = 0;
    bool stalled = false;
  };
  std::mutex mutex_;
  std::map<std::uint32_t, Stream> streams_;
};

}  // namespace platform::gst
