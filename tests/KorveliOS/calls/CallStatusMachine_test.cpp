#include "calls/CallStatusMachine.h"

#include <gtest/gtest.h>

#include <string>

#include <KorveliOS/ZIVClientCallStatus.h>

namespace KorveliOS {
namespace {

// Row: from; column: to, in the order setup, preparingBufferViews, alerting, ringing,
// mediaPending, inCall, timedOut, busy, notFound, error, ended. 1: the step is allowed.
constexpr const char* kTable[11] = {
    /* setup                */ "11111111111",
    /* preparingBufferViews */ "00011111111",
    /* alerting             */ "01011111111",
    /* ringing              */ "00001111111",
    /* mediaPending         */ "00001111111",
    /* inCall               */ "00101011111",
    /* timedOut             */ "10000000001",
    /* busy                 */ "10000000001",
    /* notFound             */ "10000000001",
    /* error                */ "00000011101",
    /* ended                */ "10001011111",
};

TEST(CallStatusMachine, TransitionTableCoversAllPairs) {
  const auto& statuses = EnumCases<ZIVClientCallStatus>::values;
  ASSERT_EQ(statuses.size(), 11u);
  int checked = 0;
  for (std::size_t from = 0; from < statuses.size(); ++from) {
    for (std::size_t to = 0; to < statuses.size(); ++to) {
      const bool expected = kTable[from][to] == '1';
      EXPECT_EQ(CallStatusMachine::canTransition(statuses[from], statuses[to]), expected)
          << describe(statuses[from]) << " -> " << describe(statuses[to]);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 121);
}

}  // namespace
}  // namespace KorveliOS
