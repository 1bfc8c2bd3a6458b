/*
 * Checks the offer type state machine from outside. It checks the starting state and the full
 * table of allowed steps, asked both through the static canTransition query and through a live
 * transition call. It also checks that a refused step leaves the state as it was and logs one
 * warning.
 */
#include "protocol/OfferTypeMachine.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <platform/LogCapture.h>

namespace KorveliOS {
namespace {

using enum OfferType;

TEST(OfferTypeMachine, StartsAtNone) { EXPECT_EQ(OfferTypeMachine().state(), none); }

// The whole transition table: the only steps refused are none, hold and resume to themselves.
TEST(OfferTypeMachine, FollowsItsTransitionTable) {
  // Only these three self-steps are refused, so any other pair is expected to pass, including a
  // step back to none.
  const std::set<std::pair<OfferType, OfferType>> refused = {{none, none}, {hold, hold}, {resume, resume}};
  for (const OfferType from : allCases<OfferType>()) {
    for (const OfferType to : allCases<OfferType>()) {
      const bool allowed = !refused.contains({from, to});
      SCOPED_TRACE(std::string(describe(from)) + " -> " + std::string(describe(to)));
      EXPECT_EQ(OfferTypeMachine::canTransition(from, to), allowed);
      OfferTypeMachine machine;
      // A new machine is already at none, and every step out of none to another case is allowed,
      // so one step reaches any starting state.
      if (from != none) machine.transition(from);
      ASSERT_EQ(machine.state(), from);
      machine.transition(to);
      EXPECT_EQ(machine.state(), allowed ? to : from);
    }
  }
}

TEST(OfferTypeMachine, RefusedStepChangesNothingAndLogsAWarning) {
  platform::LogCapture capture;
  OfferTypeMachine machine;
  machine.transition(hold);
  machine.transition(hold);
  EXPECT_EQ(machine.state(), hold);
  EXPECT_EQ(capture.messages(platform::LogLevel::warning, " - OfferTypeMachine"),
            std::vector<std::string>{"Refused offer type step from hold to hold"});
  // Hold to resume and resume to hold are both allowed, so the warning count must stay at one.
  machine.transition(resume);
  machine.transition(hold);
  EXPECT_EQ(machine.state(), hold);
  EXPECT_EQ(capture.messages(platform::LogLevel::warning, " - OfferTypeMachine").size(), 1U);
}

}  // namespace
}  // namespace KorveliOS
