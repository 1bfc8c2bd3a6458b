/*
 * Keeps per-stream counters under a mutex so that any thread may call update. StreamTotals folds
 * each new listing into a running total that carries across relistings. DecodeWatch compares
 * received packets with decoded frames and reports a change only on the transitions between
 * stalled and not stalled.
 */
#include "StreamTotals.h"

#include <algorithm>
#include <utility>

namespace platform::gst {

RtpCounts StreamTotals::update(bool sent, std::uint32_t ssrc, const std::optional<RtpCounts>& reading) {
  std::lock_guard lock(mutex_);
  // The key pairs the direction with the SSRC, so a sent stream and a received stream sharing an
  // SSRC stay apart. The first sighting of a key starts at zero.
  auto& stream = streams_[{sent, ssrc}];
  if (reading) {
    // A drop in packets is taken as a relisting. For example, now 500 then a reading of 20 adds
    // 500 to before, and the total becomes 520.
    if (reading->packets < stream.now.packets) {
      // Listed anew, counting from zero: what the last listing counted is kept.
      stream.before = {stream.before.packets + stream.now.packets, stream.before.bytes + stream.now.bytes,
                       stream.before.lost + stream.now.lost};
      stream.now = *reading;
    } else {
      // The loss count of a stream may step back (late packets): the totals do not.
      stream.now = {reading->packets, std::max(stream.now.bytes, reading->bytes), std::max(stream.now.lost, reading->lost)};
    }
  }
  return {stream.before.packets + stream.now.packets, stream.before.bytes + stream.now.bytes,
          stream.before.lost + stream.now.lost};
}

DecodeWatch::Change DecodeWatch::update(std::uint32_t ssrc, std::int64_t packets, std::uint64_t decoded,
                                        bool letThrough) {
  std::lock_guard lock(mutex_);
  auto& stream = streams_[ssrc];
  const bool progressed = decoded > stream.decoded;
  // While the stream is held back, the baseline follows the packet count, so packets received
  // during a hold do not count toward a stall.
  if (progressed || !letThrough) {
    stream.packets = packets;
    stream.decoded = decoded;
  }
  if (progressed && std::exchange(stream.stalled, false)) return Change::resumed;
  // For example, with a baseline of 100, a reading of 149 packets gives none and 150 gives
  // stalled. The flag then blocks any repeat report.
  if (progressed || !letThrough || stream.stalled || packets - stream.packets < kStalledAfter) return Change::none;
  stream.stalled = true;
  return Change::stalled;
}

}  // namespace platform::gst
