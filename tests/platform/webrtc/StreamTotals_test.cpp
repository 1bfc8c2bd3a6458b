#include "StreamTotals.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using platform::gst::RtpCounts;
using platform::gst::StreamTotals;

// One stream read again and again: each listing (or its absence) and the totals after it.
TEST(StreamTotals, CountersAreTheStreamsTotalsAndNeverDecrease) {
  struct Step {
    std::optional<RtpCounts> listed;
    RtpCounts total;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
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
  EXPECT_EQ(totals.update(true, 7, std::nullopt), (RtpCounts{5, 500, 0}));
  EXPECT_EQ(totals.update(false, 7, std::nullopt), (RtpCounts{9, 900, 0}));
  EXPECT_EQ(totals.update(false, 8, std::nullopt), (RtpCounts{1, 100, 0}));
}

}  // namespace
