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

}  // namespace platform::gst
