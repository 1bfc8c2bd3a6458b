/*
 * Tests RunLoop with a manual time source installed for the scope, so now() stays fixed.
 * timeInterval(0) equals now and a negative interval lies before it, while execute returns canRun
 * for deadlines both past and future.
 */
#include <TamoHelpers/RunLoop.h>

#include <gtest/gtest.h>

#include <platform/SerialExecutor.h>

#include "support/TestSupport.h"

namespace {

using TamoHelpers::RunLoop;

TEST(TamoRunLoop, ExecuteAnswersCanRunWhetherTheDeadlineHasPassedOrNot) {
  auto clock = std::make_shared<platform::ManualTimeSource>();
  platform::ScopedTimeSource scoped(clock);
  platform::SerialExecutor executor("runloop-test");
  EXPECT_EQ(RunLoop::timeInterval(0), clock->now());
  EXPECT_LT(RunLoop::timeInterval(-5), clock->now());
  for (double seconds : {-10.0, 10.0}) {
    for (bool canRun : {true, false}) {
      EXPECT_EQ(testsupport::runOn(executor.executor(), RunLoop::execute(RunLoop::timeInterval(seconds), canRun)), canRun);
    }
  }
}

}  // namespace
