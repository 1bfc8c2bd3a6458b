/*
 * Tests two per-stream trackers. StreamTotals turns repeated RTP counter readings, keyed by a
 * direction flag and an SSRC, into totals that never decrease. DecodeWatch compares received
 * packets with decoded frames and reports a stream stalling or resuming once each time. Each case
 * drives a fresh object through a sequence of readings and checks what every update returns.
 */
#include "StreamTotals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using platform::gst::DecodeWatch;
using platform::gst::RtpCounts;
using platform::gst::StreamTotals;

// One stream read again and again: each listing (or its absence) and the totals after it.
TEST(StreamTotals, CountersAreTheStreamsTotalsAndNeverDecrease) {
  struct Step {
    // nullopt stands for a reading in which the stream was not listed at all.
    std::optional<RtpCounts> listed;
    RtpCounts total;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // After a pause, 3/300/0 is below the kept 10/1000/2, so it is counted as a fresh start added on
  // top: 13/1300/2. Next, 8/800/1 gives 18/1800/3. When loss steps back from 3 to 2, the kept 3
  // stays while packets rise from 10 to 12 as read.
  const Case cases[] = {
      {"listed throughout", {{RtpCounts{10, 1000, 0}, {10, 1000, 0}}, {RtpCounts{25, 2500, 1}, {25, 2500, 1}}}},
      {"forgotten during a pause",
       {{RtpCounts{10, 1000, 2}, {10, 1000, 2}}, {std::nullopt, {10, 1000, 2}}, {std::nullopt, {10, 1000, 2}}}},
      {"listed anew from zero after a pause",
       {{RtpCounts{10, 1000, 2}, {10, 1000, 2}},
        {std::nullopt, {10, 1000, 2}},
        {RtpCounts{3, 300, 0}, {13, 1300, 2}},
        {RtpCounts{8, 800, 1}, {18, 1800, 3}}}},
      {"a loss count that steps back", {{RtpCounts{10, 1000, 3}, {10, 1000, 3}}, {RtpCounts{12, 1200, 2}, {12, 1200, 3}}}},
      {"never listed", {{std::nullopt, {0, 0, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamTotals totals;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // The first argument picks the direction and 7 is the SSRC. Every case reads one stream.
      const auto total = totals.update(false, 7, c.steps[i].listed);
      EXPECT_EQ(total, c.steps[i].total) << "step " << i << ": " << total.packets << " " << total.bytes << " " << total.lost;
    }
  }
}

// A sent and a received stream of one SSRC, and two SSRCs, are counted apart.
TEST(StreamTotals, StreamsAreCountedApart) {
  StreamTotals totals;
  totals.update(true, 7, RtpCounts{5, 500, 0});
  totals.update(false, 7, RtpCounts{9, 900, 0});
  totals.update(false, 8, RtpCounts{1, 100, 0});
  // An unlisted reading returns the stored totals unchanged, which lets each stream be read back
  // without altering it.
  EXPECT_EQ(totals.update(true, 7, std::nullopt), (RtpCounts{5, 500, 0}));
  EXPECT_EQ(totals.update(false, 7, std::nullopt), (RtpCounts{9, 900, 0}));
  EXPECT_EQ(totals.update(false, 8, std::nullopt), (RtpCounts{1, 100, 0}));
}

// One received stream read again and again: its packets, its decoded frames, whether it was let
// through, and what the watch says of each reading.
TEST(DecodeWatch, SaysOnceWhenAStreamStallsAndOnceWhenItDecodesAgain) {
  using Change = DecodeWatch::Change;
  // The number of packets received without any new decoded frame after which a stream counts as
  // stalled.
  constexpr auto after = DecodeWatch::kStalledAfter;
  struct Step {
    std::int64_t packets;
    std::uint64_t decoded;
    bool letThrough;
    Change change;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // For "stalls once": the stall is reported at 100 + after, and at 500 it is still stalled but is
  // not reported again. The frame count rising from 90 to 91 reports resumed. For "held back": the
  // reading at 400 with letThrough false restarts the count, so 400 + after - 1 stays quiet even
  // though it is far beyond 100 + after.
  const Case cases[] = {
      {"decoding keeps up", {{10, 8, true, Change::none}, {200, 190, true, Change::none}, {900, 880, true, Change::none}}},
      {"never decoded", {{after - 1, 0, true, Change::none}, {after, 0, true, Change::stalled}}},
      {"stalls once, then decodes again",
       {{100, 90, true, Change::none},
        {100 + after, 90, true, Change::stalled},
        {500, 90, true, Change::none},
        {520, 91, true, Change::resumed},
        {530, 95, true, Change::none}}},
      {"counted from the last decoded frame, not from the start",
       {{1000, 990, true, Change::none}, {1000 + after - 1, 990, true, Change::none}, {1000 + after, 990, true, Change::stalled}}},
      {"held back on purpose, then let through again",
       {{100, 90, true, Change::none},
        {400, 90, false, Change::none},
        {400 + after - 1, 90, true, Change::none},
        {400 + after, 90, true, Change::stalled}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeWatch watch;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      EXPECT_EQ(watch.update(7, step.packets, step.decoded, step.letThrough), step.change) << "step " << i;
    }
  }
}

// Streams are watched apart: one stalling says nothing of another.
TEST(DecodeWatch, StreamsAreWatchedApart) {
  DecodeWatch watch;
  // SSRC 7 stalls with no frame decoded. SSRC 8, at the same packet count but with 40 frames, does
  // not. A first decoded frame on 7 then reports resumed.
  EXPECT_EQ(watch.update(7, DecodeWatch::kStalledAfter, 0, true), DecodeWatch::Change::stalled);
  EXPECT_EQ(watch.update(8, DecodeWatch::kStalledAfter, 40, true), DecodeWatch::Change::none);
  EXPECT_EQ(watch.update(7, DecodeWatch::kStalledAfter + 1, 1, true), DecodeWatch::Change::resumed);
}

}  // namespace
